// The repository agent's tests against the SQL Server stand-in: a machine
// of its own with one instance REPO that holds the configuration database
// "corvane" (made by Sql/repserveradd.sql) and a repository database
// "auditrepo" with the id columns of the repository tables.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "DB.h"
#include "ODBC.h"
#include "OdbcQuerySupport.h"
#include "OdbcTestSupport.h"
#include "StandinProcess.h"

namespace RepAgentTesting {

inline const char* kServer = "(local)\\REPO";
inline const char* kRepository = "(local)\\REPO:auditrepo";
inline const std::string kScriptPath = VANTREL_REPAGENT_SQL_DIR "/repserveradd.sql";

// Runs one text on a connection; the ODBC error text, or "" on success.
inline std::string Exec(DB& db, const std::string& text) {
    SQLHSTMT h = db.hstmt[2];
    int ok = db.SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h);
    SQLFreeStmt(h, SQL_CLOSE);
    return ok ? std::string() : std::string(db.GetSTMTError()) + " in: " + text;
}

// The first column of the first row as text; "<none>" without a row and
// "<null>" for NULL.
inline std::string Scalar(DB& db, const std::string& text) {
    SQLHSTMT h = db.hstmt[3];
    std::string value = "<none>";
    if (!db.SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h)) {
        value = std::string("<error ") + db.GetSTMTError() + ">";
    } else if (SQLFetch(h) == SQL_SUCCESS) {
        char buf[1024] = {};
        SQLLEN ind = 0;
        SQLGetData(h, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
        value = ind == SQL_NULL_DATA ? "<null>" : buf;
    }
    SQLFreeStmt(h, SQL_CLOSE);
    return value;
}

// Runs a creation script as the console does: batches end at lines that
// read GO, and %CORV_OWNER% becomes dbo. "" or the first failure.
inline std::string RunScript(DB& db, const std::string& path) {
    if (!std::ifstream(path)) return "cannot read " + path;
    for (std::string batch : SqlScriptBatches(path)) {
        if (batch.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        for (size_t at; (at = batch.find("%CORV_OWNER%")) != std::string::npos;) batch.replace(at, 12, "dbo");
        if (std::string err = Exec(db, batch); !err.empty()) return err;
    }
    return "";
}

// The id columns of the repository tables, as much of them as the number
// generators read.
inline std::string MakeRepositoryTables(DB& db) {
    static const char* const tables[][2] = {
        {"corvtransactions", "ACTIVITYID bigint not null"}, {"corvlogins", "LOGINID int not null"},
        {"corvosusers", "OSUSERID int not null"},           {"corvdomains", "DOMAINID int not null"},
        {"corvhosts", "HOSTID int not null"},               {"corvapplications", "APPLICATIONID int not null"},
        {"corvkeys", "KEYID bigint not null"},              {"corvsessions", "SESSIONID bigint not null"},
        {"corvowners", "OWNERID int not null"},
    };
    for (const auto& t : tables)
        if (std::string err = Exec(db, std::string("create table ") + t[0] + " (" + t[1] + ")"); !err.empty())
            return err;
    return "";
}

// One stand-in instance REPO on a machine root of its own, with the
// configuration tables made and one repository row (id 1, auditrepo,
// online, archive directory under the temporary folder).
class RepositoryServer {
public:
    RepositoryServer() : m_root("VANTREL_MACHINE_ROOT", Machine()) {}

    std::string Start(const std::string& loginPassword = "secret") {
        UseProjectOdbcIni();
        ::mkdir(Machine().c_str(), 0700);
        std::string script = m_dir / "init.txt";
        SqlStandin::Testing::WriteFile(script, "name REPO\nversion 8\nlogin sa " + loginPassword +
                                                   "\ndatabase corvane\ndatabase auditrepo\n");
        if (!m_server.Start(Instance(), Machine(), script)) return m_server.Error();
        DB::SetOdbcDriver("SQL Server");
        DB config(kServer, "corvane", "sa", loginPassword.c_str(), nullptr);
        if (!config.isObjectReady()) return std::string("connect: ") + config.GetSTMTError();
        if (std::string err = RunScript(config, kScriptPath); !err.empty()) return err;
        if (std::string err = Exec(config, "insert into corvAuditRepRepositories (repositoryname, databasename, "
                                          "status, retainvalue, archivedir, version, lasttid) values ('" +
                                              std::string(kRepository) + "', 'auditrepo', 1, 30, '" + ArchiveDir() +
                                              "', '2.3.1005.175.0', 0)");
            !err.empty())
            return err;
        DB repo(kServer, "auditrepo", "sa", loginPassword.c_str(), nullptr);
        if (!repo.isObjectReady()) return std::string("connect: ") + repo.GetSTMTError();
        return MakeRepositoryTables(repo);
    }
    // Starts the instance again after Stop, with everything it held.
    std::string Restart() { return m_server.Start(Instance(), Machine()) ? "" : m_server.Error(); }
    void Stop() { m_server.Stop(); }

    std::unique_ptr<DB> Connect(const char* database = "corvane") {
        return std::make_unique<DB>(kServer, database, "sa", "secret", nullptr);
    }

    std::string Machine() const { return m_dir / "machine"; }
    std::string Instance() const { return m_dir / "inst"; }
    std::string ArchiveDir() const { return m_dir / "archive"; }
    const TempDir& Dir() const { return m_dir; }
    SqlStandin::Testing::StandinProcess& Process() { return m_server; }

private:
    TempDir m_dir;
    ScopedEnv m_root;
    SqlStandin::Testing::StandinProcess m_server;
};

// Everything logged at or above `threshold` while the object lives.
class LogCapture {
public:
    explicit LogCapture(uint32_t threshold = 2) : m_path(m_dir / "log.txt") {
        logger.OpenLogFile(m_path.c_str(), threshold);
    }
    ~LogCapture() { logger.CloseLogFile(); }
    std::string Text() const { return ReadWholeFile(m_path); }

private:
    TempDir m_dir;
    std::string m_path;
};

}  // namespace RepAgentTesting
