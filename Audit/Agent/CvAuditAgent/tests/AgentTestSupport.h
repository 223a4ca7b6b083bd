// The collection agent's tests against the SQL Server stand-in: a machine
// of its own with one instance AUD whose configuration database "corvane"
// is made by the console's script, and helpers to add databases and
// history rows and to read them back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <fstream>
#include <sys/stat.h>

#include "Logger.h"
#include "RepositoryAgentTestSupport.h"
#include "TimeUtil.h"

namespace AgentTesting {

using RepAgentTesting::Exec;
using RepAgentTesting::LogCapture;
using RepAgentTesting::RunScript;
using RepAgentTesting::Scalar;

inline const char* kServer = "(local)\\AUD";
inline const char* kLogin = "sa";
inline const char* kPassword = "secret";

class AuditedServer {
public:
    AuditedServer() : m_root("VANTREL_MACHINE_ROOT", Machine()) {}

    std::string Start() {
        UseProjectOdbcIni();
        ::mkdir(Machine().c_str(), 0700);
        std::string script = m_dir / "init.txt";
        SqlStandin::Testing::WriteFile(script, "name AUD\nversion 8\nlogin sa " + std::string(kPassword) +
                                                   "\nlogin auditor Audit-Pw-1 master\n");
        if (!m_server.Start(Instance(), Machine(), script)) return m_server.Error();
        DB::SetOdbcDriver("SQL Server");
        DB master(kServer, "master", kLogin, kPassword, nullptr);
        if (!master.isObjectReady()) return std::string("connect: ") + master.GetSTMTError();
        if (std::string err = RunScript(master, VANTREL_CONFIG_SCRIPT); !err.empty()) return err;
        // auditor may read the configuration database but holds no sysadmin
        // right.
        if (std::string err = Exec(master, "use corvane exec sp_grantdbaccess N'auditor' "
                                           "exec sp_addrolemember N'db_datareader', N'auditor' use master");
            !err.empty())
            return err;
        return Exec(master, "create table corvane..corvAuditCollectEventData (seqnum INTEGER IDENTITY(1,1), "
                            "eventtime DATETIME NULL, eventclass INTEGER NOT NULL, alerttypeid INTEGER NULL)");
    }
    std::string Restart() { return m_server.Start(Instance(), Machine()) ? "" : m_server.Error(); }
    void Stop() { m_server.Stop(); }

    std::unique_ptr<DB> Connect() { return std::make_unique<DB>(kServer, "corvane", kLogin, kPassword, nullptr); }
    // Runs a statement in the configuration database; fails the test on error.
    void Run(const std::string& sql) {
        auto db = Connect();
        ASSERT_TRUE(db->isObjectReady()) << db->GetSTMTError();
        EXPECT_EQ("", Exec(*db, sql));
    }
    std::string Value(const std::string& sql) {
        auto db = Connect();
        if (!db->isObjectReady()) return std::string("<no connection: ") + db->GetSTMTError() + ">";
        return Scalar(*db, sql);
    }
    // One audited database; its id.
    std::string AddDatabase(const std::string& name, const std::string& host, int port, const std::string& repo) {
        Run("insert into corvAuditCollectDatabases (databasename, repositoryhostname, repositoryhostport, "
            "globalrepositoryname, auditon) values ('" +
            name + "', '" + host + "', " + std::to_string(port) + ", '" + repo + "', '1')");
        return Value("select databaseid from corvAuditCollectDatabases where databasename = '" + name + "'");
    }
    // One history row; its rowkey. A file of "" is NULL, a time of "" NULL.
    std::string AddHistory(int databaseId, int status, const std::string& file, const std::string& lsn,
                           const std::string& start = "2005-01-01 00:00:00", const std::string& checkpoint = "") {
        auto quoted = [](const std::string& v) {
            if (v.empty()) return std::string("NULL");
            std::string out = "'";
            for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
            return out + "'";
        };
        Run("insert into corvAuditCollectHistory (databaseid, status, pushfilename, endlogsequenceid, starttime, "
            "lastchkpttime) values (" +
            std::to_string(databaseId) + ", " + std::to_string(status) + ", " + quoted(file) + ", " + quoted(lsn) +
            ", " + quoted(start) + ", " + quoted(checkpoint) + ")");
        return Value("select max(rowkey) from corvAuditCollectHistory");
    }
    std::string StatusOf(const std::string& rowKey) {
        return Value("select status from corvAuditCollectHistory where rowkey = " + rowKey);
    }
    void SetVar(const std::string& name, const std::string& value) {
        Run("delete corvAuditCollectConfigVars where optionname = '" + name + "'");
        Run("insert into corvAuditCollectConfigVars (optionname, value) values ('" + name + "', '" + value + "')");
    }

    std::string Machine() const { return m_dir / "machine"; }
    std::string Instance() const { return m_dir / "inst"; }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
    ScopedEnv m_root;
    SqlStandin::Testing::StandinProcess m_server;
};

// Makes a file with some content; its path.
inline std::string MakeFile(const std::string& path, const std::string& content = "push file bytes\n") {
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

inline bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace AgentTesting
