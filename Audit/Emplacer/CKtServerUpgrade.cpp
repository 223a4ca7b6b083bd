#include "CKtServerUpgrade.h"

#include <cstdlib>
#include <vector>

#include "CErrorMsg.h"
#include "CKtInstallDir.h"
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
    if (!ScriptKeywords::IsIdentifier(configDatabase ? configDatabase : "")) {
        m_recorder.RecordMessage(kFailure, SeverityError, "Invalid database name '%s'",
                                 configDatabase ? configDatabase : "");
        return false;
    }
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
