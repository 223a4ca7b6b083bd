#include "CKtServerUpgrade.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "CErrorMsg.h"
#include "CKnRegistry.h"
#include "CKtInstallDir.h"
#include "CKtServerInstall.h"
#include "CKtServerSql.h"
#include "CKtdbConnect.h"
#include "CRunScript.h"
#include "CVantrelVersion.h"
#include "CvFormat.h"
#include "ODBC.h"
#include "ScriptKeywords.h"

namespace {

constexpr uint32_t kFailure = 0xC0000000;
constexpr char kUpdatedVersion[] = "2.3.1005.176.0";

std::string Table(const char* database, const char* table) {
    return ODBC::QuoteIdentifier(std::string(database)) + ".." + ODBC::QuoteIdentifier(std::string(table));
}

// Executes the statement with the texts as its parameters; the return code
// (SQL_NO_DATA for an update that matched no row counts as success).
SQLRETURN ExecWith(CKtdbConnect& db, const std::string& sql, std::initializer_list<const char*> texts) {
    db.ResetStatement();
    SQLLEN lengths[8];
    if (texts.size() > 8 || !db.BindTexts(texts, lengths)) return SQL_ERROR;
    return db.ExecDirect(sql);
}

bool Succeeded(SQLRETURN rc) { return OdbcSucceeded(rc) || rc == SQL_NO_DATA; }

SQLLEN RowCount(CKtdbConnect& db) {
    SQLLEN rows = 0;
    if (!OdbcSucceeded(SQLRowCount(db.Statement(), &rows))) return 0;
    return rows;
}

// The database and the suffix of a global name server:database[:suffix].
void SplitRepositoryName(const std::string& name, std::string& database, std::string& suffix) {
    database.clear();
    suffix.clear();
    size_t first = name.find(':');
    if (first == std::string::npos) return;
    size_t second = name.find(':', first + 1);
    database = name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) suffix = name.substr(second + 1);
}

// The configured configuration database must be a name before it goes
// into any statement.
bool CheckDatabaseName(CErrorMsg& recorder, const char* database) {
    if (ScriptKeywords::IsIdentifier(database ? database : "")) return true;
    recorder.RecordMessage(kFailure, SeverityError, "Invalid database name '%s'", database ? database : "");
    return false;
}

// A server of status 0 is marked upgrading (2); 2 stays; any other status
// is not the agent upgrade's to touch.
bool MarkUpgrading(CErrorMsg& recorder, int kind, CKtdbConnect& db, const char* database, const char* server,
                   const char* readFailure, const char* setFailure) {
    int status = -1;
    if (!GetServerStatus(kind, db, database, status)) {
        recorder.RecordMessage(0, SeverityError, readFailure, server);
        return false;
    }
    if (status == 0 && !SetServerStatus(kind, db, database, 2)) {
        recorder.RecordMessage(0, SeverityError, setFailure, server);
        return false;
    }
    if (status != 0 && status != 2) {
        recorder.RecordMessage(kFailure, SeverityError, "Server '%s' is not marked for upgrade.  Its status is %d",
                               server, status);
        return false;
    }
    return true;
}

}  // namespace

bool GetServerStatus(int kind, CKtdbConnect& connection, const char* database, int& status) {
    const char* table = CVantrelVersion::ConfigTable(kind);
    char text[16] = {};
    if (!table || !GetConfigOption(connection, database, table, "Status", text, sizeof text)) return false;
    status = static_cast<int>(std::strtol(text, nullptr, 10));
    return true;
}

bool SetServerStatus(int kind, CKtdbConnect& connection, const char* database, int status) {
    const char* table = CVantrelVersion::ConfigTable(kind);
    return table && SetConfigOption(connection, database, table, "Status", std::to_string(status).c_str());
}

std::string CKtServerUpgrade::ScriptPath(const char* script) const {
    std::string path = m_context.InstallDirectory();
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += "\\";
    return path + script;
}

bool CKtServerUpgrade::UpgradeRepositories(const char* server, const char* configDatabase, const char* login,
                                           const char* password, const CVantrelVersion& oldServerVersion,
                                           int& warnings) {
    m_recorder.RecordProgress(1, "Getting the list of repositories to update for server '%1'.", {server});
    if (!CheckDatabaseName(m_recorder, configDatabase)) return false;
    CKtdbConnect db(server, configDatabase, login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to connect to '%s'. %s", server, db.GetErrorText().c_str());
        return false;
    }
    std::vector<std::string> first, second;
    db.ResetStatement();
    char name[261] = {}, version[261] = {};
    SQLLEN nameIndicator = 0, versionIndicator = 0;
    bool ok = OdbcSucceeded(db.ExecDirect("select [repositoryname],[version] from " +
                                          Table(configDatabase, "corvAuditRepRepositories"))) &&
              OdbcSucceeded(SQLBindCol(db.Statement(), 1, SQL_C_CHAR, name, sizeof name, &nameIndicator)) &&
              OdbcSucceeded(SQLBindCol(db.Statement(), 2, SQL_C_CHAR, version, sizeof version, &versionIndicator));
    SQLRETURN rc = ok ? SQLFetch(db.Statement()) : SQL_ERROR;
    for (; OdbcSucceeded(rc); rc = SQLFetch(db.Statement())) {
        if (nameIndicator == SQL_NULL_DATA) continue;
        CVantrelVersion recorded;
        recorded.Parse(versionIndicator == SQL_NULL_DATA ? "" : version);
        if (recorded.Major() <= 1) first.push_back(name);
        else if (recorded.Major() == 2) second.push_back(name);
    }
    if (rc != SQL_NO_DATA) {
        m_recorder.RecordMessage(0, SeverityError, "Failure enumerating repositories on server '%s', %s", server,
                                 db.GetErrorText().c_str());
        return false;
    }
    db.ResetStatement();
    std::string database, suffix;
    for (const std::string& repository : first) {
        SplitRepositoryName(repository, database, suffix);
        const char* script = "repschemaupgrd10to20.sql";
        if (!UpgradeRepository(server, configDatabase, login, password, database, suffix, repository, script,
                               oldServerVersion)) {
            m_recorder.RecordMessage(0, SeverityWarning, "Failure upgrading repository '%s' on server %s, executing %s",
                                     repository.c_str(), server, script);
            ++warnings;
        }
    }
    for (const std::string& repository : second) {
        SplitRepositoryName(repository, database, suffix);
        bool upgraded = UpgradeRepository(server, configDatabase, login, password, database, suffix, repository,
                                          "repschemaupgrd20to21.sql", oldServerVersion);
        if (!upgraded)
            m_recorder.RecordMessage(0, SeverityWarning, "Failure upgrading repository '%s' on server %s to version 2.0",
                                     repository.c_str(), server);
        upgraded = upgraded && UpgradeRepository(server, configDatabase, login, password, database, suffix,
                                                 repository, "repserverupgrade23.sql", oldServerVersion);
        if (!upgraded) {
            m_recorder.RecordMessage(0, SeverityWarning, "Failure upgrading repository '%s' on server %s to version 2.3",
                                     repository.c_str(), server);
            // Its row stays at status 4: a failed schema upgrade is not
            // marked as done.
            ++warnings;
            continue;
        }
        if (!MarkRepServersUpdated(server, configDatabase, login, password, kUpdatedVersion, database, repository))
            ++warnings;
    }
    return true;
}

bool CKtServerUpgrade::UpgradeRepository(const char* server, const char* configDatabase, const char* login,
                                         const char* password, const std::string& database, const std::string& suffix,
                                         const std::string& name, const char* script,
                                         const CVantrelVersion& oldServerVersion) {
    m_recorder.RecordProgress(1, "Updating Repository '%1' on '%2'.", {suffix.c_str(), server});
    // The names come from a table: they reach no SQL unless they are names.
    std::string refused = ScriptKeywords::CheckValues(
        {{ScriptKeywords::kDatabase, database}, {ScriptKeywords::kRepoSuffix, suffix}});
    if (database.empty() || !refused.empty()) {
        m_recorder.RecordMessage(kFailure, SeverityError, "Invalid repository name '%s': %s", name.c_str(),
                                 refused.empty() ? "no database" : refused.c_str());
        return false;
    }
    CKtdbConnect db(server, configDatabase, login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to connect to '%s'. %s", server, db.GetErrorText().c_str());
        return false;
    }
    std::string path = ScriptPath(script);
    CVantrelVersion scriptVersion;
    if (!scriptVersion.ReadFromScript(path.c_str())) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to determine script version for %s", path.c_str());
        return false;
    }
    if (scriptVersion.CompareFirstFour(oldServerVersion) <= 0) return true;
    std::string update = "update " + Table(configDatabase, "corvAuditRepRepositories") +
                         " set [status] = 4 where [repositoryname] = ?";
    SQLRETURN rc = ExecWith(db, update, {name.c_str()});
    if (!Succeeded(rc)) {
        std::string global = std::string(server) + ":" + database;
        rc = ExecWith(db, update, {global.c_str()});
        if (!Succeeded(rc)) {
            m_recorder.RecordMessage(0, SeverityError, "Failure setting repository status for '%s', %s.\n(%d) - %s",
                                     name.c_str(), db.GetErrorText().c_str(), static_cast<int>(rc), update.c_str());
            return false;
        }
    }
    CRunScript runner(m_recorder);
    if (!runner.Connect(server, database.c_str(), login, password)) {
        m_recorder.RecordMessage(0, SeverityError,
                                 "Failure connecting to the repository database('%s') on repository server '%s'.",
                                 database.c_str(), server);
        return false;
    }
    if (!runner.OpenScript(path.c_str())) {
        m_recorder.RecordMessage(0, SeverityError, "Failure loading upgrade script('%s').", path.c_str());
        return false;
    }
    bool newer = scriptVersion.Major() > 2 || scriptVersion.Minor() > 3 || scriptVersion.Build() > 175;
    runner.SetSuffix(suffix.empty() && newer ? "ver232" : suffix.c_str());
    runner.SetDatabase(database.c_str());
    m_recorder.RecordProgress(1, "Upgrading repository schema and data for '%1'.", {name.c_str()});
    if (!runner.Run()) {
        m_recorder.RecordMessage(0, SeverityError, "Failure running upgrade script('%s').", path.c_str());
        return false;
    }
    m_recorder.RecordProgress(1, "Finished upgrading repository '%1'.", {name.c_str()});
    return true;
}

bool CKtServerUpgrade::MarkRepServersUpdated(const char* server, const char* configDatabase, const char* login,
                                             const char* password, const char* version, const std::string& database,
                                             const std::string& oldName) {
    CKtdbConnect db(server, configDatabase, login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(0, SeverityError, "[MarkRepServersUpdated] Failed to connect to '%s'. %s", server,
                                 db.GetErrorText().c_str());
        return false;
    }
    std::string global = std::string(server) + ":" + database;
    std::string rename = "update " + Table(configDatabase, "corvAuditRepRepositories") +
                         " set [version] = ?, [status] = 1, [repositoryname] = ? where [repositoryname] = ?";
    SQLRETURN rc = ExecWith(db, rename, {version, global.c_str(), oldName.c_str()});
    std::string statement = rename;
    if (Succeeded(rc) && (rc == SQL_NO_DATA || RowCount(db) == 0)) {
        statement = "update " + Table(configDatabase, "corvAuditRepRepositories") +
                    " set [version] = ?, [status] = 1 where [repositoryname] = ?";
        rc = ExecWith(db, statement, {version, global.c_str()});
    }
    if (!Succeeded(rc)) {
        m_recorder.RecordMessage(0, SeverityError, "Failure setting repository version for '%s', %s.\n(%d) - %s",
                                 oldName.c_str(), db.GetErrorText().c_str(), static_cast<int>(rc), statement.c_str());
        return false;
    }
    std::string schema = "update " + Table(configDatabase, "corvAuditRepConfigVars") +
                         " set [value] = ? where [optionname] = ?";
    rc = ExecWith(db, schema, {version, "SchemaVersion"});
    if (!Succeeded(rc)) {
        m_recorder.RecordMessage(0, SeverityError,
                                 "Failure updating repository version for '%s', Table:corvAuditRepConfigVars; %s.\n%s",
                                 oldName.c_str(), db.GetErrorText().c_str(), schema.c_str());
        return false;
    }
    return true;
}

namespace {

// 2.3.1005 with a fourth part of at least `fourth`.
bool IsRelease(const CVantrelVersion& v, uint16_t fourth) {
    return v.Major() == 2 && v.Minor() == 3 && v.Build() == 1005 && v.Fourth() >= fourth;
}

void Pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace

bool CKtServerUpgrade::PrepareServerUpgrade(const char* server, const char* login, const char* password) {
    m_recorder.RecordProgress(1, "Unloading the old audited server component for '%1'.", {server});
    CKtdbConnect db(server, "master", login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to connect to SQL Server to unload CvServer for upgrade. Server:\"%s\" "
                                 "Database:\"%s\" UserID:\"%s\".\n\n%s",
                                 server, "master", login ? login : "", db.GetErrorText().c_str());
        return false;
    }
    bool notLoaded = true;
    if (!m_sql || !m_sql->UnloadCvServer(db, notLoaded)) {
        m_recorder.RecordMessage(kFailure, SeverityError,
                                 "Failed to unload CvServer during PrepareServerUpgrade. Server:\"%s\"", server);
        return false;
    }
    m_recorder.RecordProgress(1, "Finished unloading the old audited server component for '%1'.", {server});
    return true;
}

bool CKtServerUpgrade::FixGlobalRepositoryNames(CKtdbConnect& db, const char* server, const char* configDatabase,
                                                int& warnings) {
    db.ResetStatement();
    std::string select = "SELECT DISTINCT [globalrepositoryname] FROM " +
                         Table(configDatabase, "corvAuditCollectDatabases") + " WHERE [auditon]=1";
    char name[261] = {};
    SQLLEN indicator = 0;
    SQLRETURN rc = db.ExecDirect(select);
    if (OdbcSucceeded(rc)) rc = SQLBindCol(db.Statement(), 1, SQL_C_CHAR, name, sizeof name, &indicator);
    std::vector<std::string> names;
    if (OdbcSucceeded(rc)) rc = SQLFetch(db.Statement());
    if (rc == SQL_NO_DATA) m_recorder.RecordMessage(0, SeverityInformation, "SQL Fetch No Data, '%s'", select.c_str());
    for (; OdbcSucceeded(rc); rc = SQLFetch(db.Statement())) {
        if (indicator == SQL_NULL_DATA) continue;
        m_recorder.RecordMessage(0, SeverityInformation, "Found [globalrepositoryname] = %s", name);
        names.push_back(name);
    }
    if (rc != SQL_NO_DATA) {
        m_recorder.RecordMessage(0, SeverityError, "(%d) Failure enumerating repositories on server '%s', %s",
                                 static_cast<int>(rc), server, db.GetErrorText().c_str());
        return false;
    }
    db.ResetStatement();
    std::string update = "UPDATE " + Table(configDatabase, "corvAuditCollectDatabases") +
                         " SET [globalrepositoryname] = ? WHERE [globalrepositoryname] = ? AND [auditon]=1";
    for (const std::string& full : names) {
        // Only server:database:suffix loses its suffix; server:database is
        // already the name it should be.
        size_t first = full.find(':'), last = full.rfind(':');
        if (first == std::string::npos || first == last || full.find(':', first + 1) != last) continue;
        std::string kept = full.substr(0, last);
        if (kept.empty()) continue;
        rc = ExecWith(db, update, {kept.c_str(), full.c_str()});
        Pause(75);
        if (!Succeeded(rc)) {
            m_recorder.RecordMessage(0, SeverityWarning, "Failure updating 'globalrepositoryname'. RC %d, sql %s",
                                     static_cast<int>(rc), update.c_str());
            ++warnings;
        }
    }
    db.ResetStatement();
    return true;
}

bool CKtServerUpgrade::UpdateServer(const char* server, const char* configDatabase, const char* login,
                                    const char* password, CKnRegistry* serverKey) {
    if (!CheckDatabaseName(m_recorder, configDatabase)) return false;
    CKtdbConnect db(server, configDatabase, login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to connect to '%s'. %s", server, db.GetErrorText().c_str());
        return false;
    }
    std::string addScript = ScriptPath("auditserveradd.sql");
    CVantrelVersion target, current;
    if (!target.ReadFromScript(addScript.c_str())) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to read source version from the '%s' script",
                                 addScript.c_str());
        return false;
    }
    if (!IsRelease(target, 175)) {
        m_recorder.RecordMessage(0, SeverityError, "Invalid source version for server '%s'", server);
        return false;
    }
    if (!current.ReadFromSchema(1, db, configDatabase)) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to get currently deployed server '%s' version", server);
        return false;
    }
    if (current.CompareWith(2, 3, 1005, 175) >= 0) {
        if (!SetServerStatus(1, db, configDatabase, 0)) {
            m_recorder.RecordMessage(0, SeverityError, "Failed to mark server '%s' online", server);
            return false;
        }
        std::string text = current.ToText();
        m_recorder.RecordProgress(1, "Audited Server Instance '%1' is up to date, version = '%2'.",
                                  {server, text.c_str()});
        return true;
    }
    const bool old = current.Major() <= 1;
    if (current.Major() != 0 &&
        !MarkUpgrading(m_recorder, 1, db, configDatabase, server, "Failed to get server '%s' status",
                       "Failed to set server '%s' status as upgrading"))
        return false;
    std::string source = m_context.SourceDirectory();
    if (!source.empty() && source.back() != '\\' && source.back() != '/') source += "\\";
    std::string library = source + "cvserver.dll";
    CVantrelVersion components;
    if (!components.ReadFromFile(m_recorder, library.c_str())) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError, "Failed to determine version of '%s'",
                                 library.c_str());
        return false;
    }
    if (!IsRelease(components, 175)) {
        std::string text = components.ToText();
        m_recorder.RecordMessage(0, SeverityError, "Version mismatch between '%s' (ver %s) and emplacer",
                                 library.c_str(), text.c_str());
        return false;
    }
    if (!PrepareServerUpgrade(server, login, password)) return false;
    m_recorder.RecordMessage(0, SeverityInformation, " {UpdateServer} Running sql scripts now.");
    // One runner a script; false when it could not be loaded, `ran` tells
    // whether it ran to its end.
    auto runScript = [&](const char* name, const char* loadFailure, bool& ran) {
        ran = false;
        std::string path = ScriptPath(name);
        CRunScript runner(m_recorder);
        if (!runner.Connect(server, configDatabase, login, password)) {
            m_recorder.RecordMessage(0, SeverityError,
                                     "Failure connecting to the configuration database('%s') on repository server "
                                     "'%s'.",
                                     configDatabase, server);
            return false;
        }
        if (!runner.OpenScript(path.c_str())) {
            m_recorder.RecordMessage(0, SeverityError, loadFailure, path.c_str());
            return false;
        }
        m_recorder.RecordProgress(1, "Running Audited Server Instance configuration upgrade script for '%1', script:'%2'.",
                                  {server, path.c_str()});
        ran = runner.Run();
        return true;
    };
    bool ran = false;
    if (old) {
        if (!runScript("auditserverupgrade.sql", "Failure loading upgrade script('%s').", ran)) return false;
        if (!ran) {
            m_recorder.RecordMessage(0, SeverityError, "Failure running upgrade script('%s').",
                                     ScriptPath("auditserverupgrade.sql").c_str());
            return false;
        }
        if (serverKey && !serverKey->SetString("ConfigurationDB", "corvane"))
            m_recorder.RecordMessage(static_cast<uint32_t>(serverKey->LastError()), SeverityWarning,
                                     "Could not set agent configuration database value for instance '%s'", server);
    } else if (current.Major() == 2 && current.Minor() < 2) {
        if (!runScript("auditserverupgrade20to21.sql", "Failure loading upgrade script('%s').", ran)) return false;
        if (!ran)
            m_recorder.RecordMessage(0, SeverityWarning, "Failure running upgrade script('%s').",
                                     ScriptPath("auditserverupgrade20to21.sql").c_str());
    }
    if (!runScript("AudServerUpgrade23.sql", "Failure loading 2.3 Upgrade script('%s').", ran)) return false;
    if (!ran) {
        m_recorder.RecordMessage(0, SeverityError, "Failure running 2.3 Upgrade script('%s').",
                                 ScriptPath("AudServerUpgrade23.sql").c_str());
        return false;
    }
    Pause(500);
    if (!m_install || m_install->KtInstallServer(server, login, password) != 0) {
        m_recorder.RecordMessage(m_recorder.ErrorCode(), SeverityError,
                                 "Failed to Upgrade and Load the server components for server '%s'", server);
        return false;
    }
    m_recorder.RecordProgress(1, "Server component for '%1' has been installed.", {server});
    int warnings = 0;
    std::string options = Table(configDatabase, "corvAuditCollectConfigVars");
    if (old) {
        std::string folder = m_context.InstallDirectory();
        folder += (!folder.empty() && folder.back() == '\\') ? "Data\\" : "\\Data\\";
        std::string machine = std::string(server).substr(0, std::string(server).find('\\'));
        std::string share = folder[0] == '\\' || folder.size() < 3
                                ? folder
                                : CvFormat("\\\\%s\\%c$\\%s", machine.c_str(), folder[0], folder.c_str() + 3);
        struct Option {
            const char* name;
            std::string value;
        } rows[] = {{"DataFileMax", "500"}, {"DataFileShare", share}, {"DataFileDirectory", folder}};
        for (const Option& row : rows) {
            SQLRETURN rc = ExecWith(db, "insert into " + options + " values(?, ?)", {row.name, row.value.c_str()});
            if (!Succeeded(rc))
                m_recorder.RecordMessage(0, SeverityWarning, "Failure setting '%s' on server '%s', %s", row.name,
                                         server, db.GetErrorText().c_str());
        }
    }
    std::string targetText = target.ToText();
    if (!Succeeded(ExecWith(db, "update " + options + " set [value] = ? where [optionname] = ?",
                            {targetText.c_str(), "SchemaVersion"})))
        m_recorder.RecordMessage(0, SeverityWarning, "Failure updating 'SchemaVersion' on server '%s', %s", server,
                                 db.GetErrorText().c_str());
    db.ResetStatement();
    if (current.CompareWith(2, 3, 1005, 122) < 0) FixGlobalRepositoryNames(db, server, configDatabase, warnings);
    m_recorder.RecordMessage(0, SeverityInformation, "{UpdateServer} Mark Server ONLINE now ...");
    if (!SetServerStatus(1, db, configDatabase, 0)) {
        m_recorder.RecordMessage(0, SeverityError, "{UpdateServer} Mark server online Failed.");
        return false;
    }
    if (!target.WriteToSchema(1, db, configDatabase)) {
        m_recorder.RecordMessage(0, SeverityError, "{UpdateServer} Set Server version Failed.");
        return false;
    }
    return true;
}

bool CKtServerUpgrade::UpdateRepositoryServer(const char* server, const char* configDatabase, const char* login,
                                              const char* password, CKnRegistry* serverKey, bool& upToDate) {
    upToDate = false;
    if (!CheckDatabaseName(m_recorder, configDatabase)) return false;
    CKtdbConnect db(server, configDatabase, login, password);
    if (!db.IsConnected()) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to connect to '%s'. %s", server, db.GetErrorText().c_str());
        return false;
    }
    std::string addScript = ScriptPath("repserveradd.sql");
    CVantrelVersion target, current;
    if (!target.ReadFromScript(addScript.c_str())) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to read source version from the '%s' script",
                                 addScript.c_str());
        return false;
    }
    if (!IsRelease(target, 175)) {
        std::string required = CVantrelVersion(2, 3, 1005, 175, 0).ToText();
        m_recorder.RecordMessage(0, SeverityError, "Invalid source version %d.%d for server '%s'.  Version %s is required.",
                                 target.Major(), target.Minor(), server, required.c_str());
        return false;
    }
    if (!current.ReadFromSchema(2, db, configDatabase)) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to get currently deployed repository server '%s' version",
                                 server);
        return false;
    }
    if (current.CompareWith(2, 3, 1005, 175) >= 0) {
        if (!SetServerStatus(2, db, configDatabase, 0)) {
            m_recorder.RecordMessage(0, SeverityError, "Failed to set repository server '%s' status as online", server);
            return false;
        }
        std::string text = current.ToText();
        m_recorder.RecordProgress(1, "Repository Server '%1' is up to date, version = '%2'.", {server, text.c_str()});
        upToDate = true;
        return true;
    }
    if (current.Major() != 0 &&
        !MarkUpgrading(m_recorder, 2, db, configDatabase, server, "Failed to get repository server '%s' status",
                       "Failed to set repository server '%s' status as upgrading"))
        return false;
    if (current.Major() <= 1) {
        std::string path = ScriptPath("repserverupgrade.sql");
        CRunScript runner(m_recorder);
        if (!runner.Connect(server, configDatabase, login, password)) {
            m_recorder.RecordMessage(0, SeverityError,
                                     "Failure connecting the configuration database ('%s') on repository server '%s'.",
                                     configDatabase, server);
            return false;
        }
        if (!runner.OpenScript(path.c_str())) {
            m_recorder.RecordMessage(0, SeverityError, "Failure loading upgrade script('%s').", path.c_str());
            return false;
        }
        m_recorder.RecordProgress(1, "Running Repository Server Instance configuration upgrade script for %1, script:'%2'.",
                                  {server, path.c_str()});
        if (!runner.Run()) {
            m_recorder.RecordMessage(0, SeverityError, "Failure running upgrade script('%s') on '%s'", path.c_str(),
                                     server);
            return false;
        }
        runner.Close();
        m_recorder.RecordProgress(1, "Repository Server Instance configuration upgrade script complete for server '%1'.",
                                  {server});
        if (serverKey && !serverKey->SetString("ConfigurationDB", "corvane"))
            m_recorder.RecordMessage(static_cast<uint32_t>(serverKey->LastError()), SeverityWarning,
                                     "Could not set agent configuration database value for instance '%s'", server);
    }
    if (!target.WriteToSchema(2, db, configDatabase)) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to set repository server '%s' version", server);
        return false;
    }
    if (!SetServerStatus(2, db, configDatabase, 0)) {
        m_recorder.RecordMessage(0, SeverityError, "Failed to mark repository server '%s' status as online", server);
        return false;
    }
    return true;
}
