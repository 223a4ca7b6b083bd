// An audited server for the collection task's tests: a simulated machine
// (its registry, key file and the CvS2 stand-in, CvServerTestSupport.h), a
// SQL Server stand-in in a process of its own with CvServer loaded and
// started, and the configuration database made by the console's script.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AuditAgentConfiguration.h"
#include "CvServerTestSupport.h"
#include "DB.h"
#include "OdbcQuerySupport.h"
#include "OdbcTestSupport.h"
#include "StandinProcess.h"
#include "StringUtil.h"

constexpr char kTestLogin[] = "tester";
constexpr char kTestPassword[] = "Tester-Pw-1";
constexpr char kTestServer[] = "(local)";
// Registering extended procedures is for sysadmin alone.
constexpr char kAdminPassword[] = "Sa-Pw-1";

// Runs a statement on the connection; the rows as texts ("NULL" for NULL),
// or false with the error in error.
inline bool RunSql(DB& db, const std::string& sql, std::vector<std::vector<std::string>>* rows = nullptr,
                   std::string* error = nullptr) {
    SQLHSTMT h = db.hstmt[1];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLRETURN rc = SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS);
    if (rc != SQL_NO_DATA && !db.SQLSuccess(rc, h)) {
        if (error) *error = db.GetSTMTError();
        SQLFreeStmt(h, SQL_CLOSE);
        return false;
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(h, &columns);
    while (rows && columns > 0 && SQL_SUCCEEDED(SQLFetch(h))) {
        std::vector<std::string> row;
        for (SQLSMALLINT c = 1; c <= columns; ++c) {
            char buffer[4096];
            SQLLEN ind = 0;
            SQLGetData(h, (SQLUSMALLINT)c, SQL_C_CHAR, buffer, sizeof buffer, &ind);
            row.push_back(ind == SQL_NULL_DATA ? "NULL" : std::string(buffer));
        }
        rows->push_back(row);
    }
    SQLFreeStmt(h, SQL_CLOSE);
    return true;
}

extern char** environ;

// The collection agent's registry entry for an audited server as the
// console writes it: configuration database corvane, the credentials
// enciphered under the installation's keys.
inline void WriteAgentServerEntry(const char* server, const char* login, const char* password) {
    DesKeys keys = LoadInstallationDesKeys();
    Win32::RegistryKey agent, servers, entry;
    agent.Create(HKEY_LOCAL_MACHINE, kCollectionAgentKey, 0, KEY_ALL_ACCESS);
    servers.Create(agent, u"TargetServers", 0, KEY_ALL_ACCESS);
    entry.Create(servers, TStringToWideString(ServerSubkeyName(server)).c_str(), 0, KEY_ALL_ACCESS);
    entry.SetString("ConfigurationDB", "corvane");
    entry.SetString("ServerPlatform", "SQL Server");
    std::string data2 = DesEncrypt(login, &keys.login), data1 = DesEncrypt(password, &keys.password);
    entry.SetValue("Data2", REG_BINARY, data2.data(), static_cast<DWORD>(data2.size()));
    entry.SetValue("Data1", REG_BINARY, data1.data(), static_cast<DWORD>(data1.size()));
}

// The resident high-water mark of a live process in MiB, from its status
// file; negative when it cannot be read (the process is gone).
inline double ProcessPeakMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}

// One run of the built cvexport with the arguments: its exit code, what it
// wrote to standard error (kept in errPath), its time and its peak resident
// size. Its input and output are /dev/null.
//
// The peak is the child's own high-water mark, read while it runs: the
// resource usage that wait4 gives is no good for it, as a child that
// posix_spawn starts shares its parent's memory until it executes the
// program and keeps the parent's high-water mark from then on, so that it
// tells the size of the caller (here a test or benchmark holding a served
// image) and not the run's.
struct TaskRun {
    int exitCode = -1;
    std::string err;
    double seconds = 0;
    double peakMiB = 0;
};

inline TaskRun RunCvExport(const std::vector<std::string>& args, const std::string& errPath) {
    std::string program = std::string(VANTREL_BIN_DIR) + "/cvexport";
    std::vector<std::string> texts = args;
    texts.insert(texts.begin(), program);
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    TaskRun run;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    // posix_spawn returns once the child has executed the program: from
    // here its status file shows its own memory.
    int status = 0;
    for (;;) {
        const double peak = ProcessPeakMiB(pid);
        if (peak > run.peakMiB) run.peakMiB = peak;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = ReadWholeFile(errPath);
    return run;
}

class AuditedServer {
public:
    // Starts the stand-in, loads CvServer into it and makes the
    // configuration database; false with the reason in Error().
    // extraInit: more lines of the instance script (logins, a database
    // description); readyMs: how long the stand-in may take to get ready
    // (a large image takes long on a loaded machine).
    bool Start(const std::string& extraInit = "", int readyMs = 120000) {
        UseProjectOdbcIni();
        DB::SetOdbcDriver("SQL Server");
        std::string script = m_machine.root() + "/init.txt";
        // The collection login is a sysadmin, as the collection agent
        // requires of it.
        std::ofstream(script) << "login " << kTestLogin << " " << kTestPassword << " master sysadmin\n"
                              << "login sa " << kAdminPassword << " master\n"
                              << extraInit;
        if (!m_server.Start(m_machine.root() + "/inst", m_machine.root(), script, readyMs))
            return Fail(m_server.Error());
        m_admin = std::make_unique<DB>(kTestServer, "master", "sa", kAdminPassword, "test");
        if (!m_admin->isObjectReady()) return Fail(std::string("connect as sa: ") + m_admin->GetSTMTError());
        for (const char* p :
             {"xp_CvServer_Init", "xp_CvServer_Lock", "xp_CvServer_PackageTraceData", "xp_CvServer_LogAttach"})
            if (!Exec(std::string("EXEC sp_addextendedproc '") + p + "', '" + CVSERVER_LIBRARY + "'")) return false;
        if (!Exec("EXEC master..xp_CvServer_Init N'MSSQLSERVER', 1")) return false;
        for (const std::string& batch : SqlScriptBatches(VANTREL_CONFIG_SCRIPT))
            if (!Exec(batch)) return false;
        // CvS2 makes the event table at run time.
        return Exec("create table corvane..corvAuditCollectEventData (seqnum INTEGER IDENTITY(1,1), eventtime "
                    "DATETIME NULL, eventclass INTEGER NOT NULL, alerttypeid INTEGER NULL, eventsubclass int NULL, "
                    "starttime datetime NULL, endtime datetime NULL, spid int NULL, clienthostname nvarchar(128) "
                    "NULL, applicationname nvarchar(128) NULL, ntusername nvarchar(128) NULL, ntdomainname "
                    "nvarchar(128) NULL, sqlsecurityloginname nvarchar(128) NULL, textdata ntext NULL, success int "
                    "NULL, databaseid int NULL, databasename nvarchar(128) NULL, objectid int NULL, objecttype int "
                    "NULL, objectname nvarchar(128) NULL, objectowner nvarchar(128) NULL, targetrolename "
                    "nvarchar(128) NULL, targetloginname nvarchar(128) NULL, targetusername nvarchar(128) NULL)");
    }
    const std::string& Error() const { return m_error; }

    std::unique_ptr<DB> Connect(const char* database = "corvane") {
        auto db = std::make_unique<DB>(kTestServer, database, kTestLogin, kTestPassword, "test");
        if (!db->isObjectReady()) {
            Fail(std::string("connect: ") + db->GetSTMTError());
            return nullptr;
        }
        return db;
    }
    bool Exec(const std::string& sql) {
        std::string error;
        if (!RunSql(*m_admin, sql, nullptr, &error)) return Fail(sql + ": " + error);
        return true;
    }
    std::vector<std::vector<std::string>> Query(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        std::string error;
        if (!RunSql(*m_admin, sql, &rows, &error)) ADD_FAILURE() << sql << ": " << error;
        return rows;
    }
    std::string Scalar(const std::string& sql) {
        auto rows = Query(sql);
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }
    // The collection lock count as the CvS2 stand-in last reported it.
    std::string LockCount() {
        std::string journal = m_machine.journal();
        size_t at = journal.rfind("6 count=");
        if (at == std::string::npos) return "<none>";
        size_t end = journal.find('\n', at);
        return journal.substr(at + 8, end - at - 8);
    }
    // Sets a fault switch of the instance; it holds for logins from now on.
    void SetFault(const std::string& key, const std::string& value) {
        std::string path = m_machine.root() + "/inst/instance.conf";
        std::string text = ReadWholeFile(path), out, line;
        std::istringstream in(text);
        while (std::getline(in, line))
            if (line.rfind("fault." + key + "=", 0) != 0) out += line + "\n";
        out += "fault." + key + "=" + value + "\n";
        std::ofstream(path, std::ios::trunc) << out;
    }
    TestMachine& Machine() { return m_machine; }

private:
    bool Fail(const std::string& why) {
        m_error = why;
        return false;
    }
    TestMachine m_machine;
    SqlStandin::Testing::StandinProcess m_server;
    std::unique_ptr<DB> m_admin;
    std::string m_error;
};
