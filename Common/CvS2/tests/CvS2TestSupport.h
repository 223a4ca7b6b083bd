// A simulated machine for the CvS2 tests: a fresh machine root whose
// registry names an install directory holding the alert texts and the
// outside mailer, a SQL Server stand-in with the configuration database,
// and a client of the call channel that runs the real cvs2 program.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProtocol.h"
#include "Config.h"
#include "CvException.h"
#include "CvS2Component.h"
#include "CvServerTestSupport.h"  // Eventually
#include "ODBC.h"
#include "OdbcQuerySupport.h"
#include "RPCMessage.h"
#include "StandinProcess.h"
#include "StringUtil.h"
#include "TestSupport.h"
#include "Win32/RegistryKey.h"

extern char** environ;

inline std::string OsUser() {
    passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "";
}

// The message of the CvException that f throws, "" when it throws none.
inline std::string Refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const CvException& e) {
        return e.GetMessage();
    }
    return "";
}

// A component manager that only lends its pool, for components run alone.
class PoolManager : public CvS2::IComponentManager {
public:
    explicit PoolManager(ODBC::ConnectionPool* pool) : m_pool(pool) {}
    ODBC::ConnectionPool* GetConnectionPool() override { return m_pool; }

private:
    ODBC::ConnectionPool* m_pool;
};

class S2Machine {
public:
    static constexpr const char* kSaPassword = "Sa-Pw-1";

    S2Machine()
        : m_root("VANTREL_MACHINE_ROOT", m_dir.path()),
          m_name("VANTREL_MACHINE_NAME", "TESTHOST"),
          m_odbcSys("ODBCSYSINI", VANTREL_ETC_DIR),
          m_odbcUser("ODBCINI", m_dir / "user-odbc.ini") {
        std::filesystem::create_directories(install());
        std::filesystem::copy_file(std::string(CVS2_SOURCE_DIR) + "/CvAlertMsg.mc", install() + "/CvAlertMsg.mc");
        std::filesystem::create_symlink(std::string(VANTREL_BIN_DIR) + "/blat.exe", install() + "/blat.exe");
        Win32::RegistryKey key;
        key.Create(HKEY_LOCAL_MACHINE, ServerComponents::kServerComponentsKey, 0, KEY_ALL_ACCESS);
        key.SetString("InstallDirectory", install().c_str());
    }

    const std::string& root() const { return m_dir.path(); }
    std::string install() const { return m_dir / "install"; }

    // The stand-in with a trusted login for this user, sa, and the
    // configuration database with its variables table and the tables of
    // SELECT auditing.
    // osSysadmin: this user's login is a sysadmin, as the local system
    // account that runs the real process is (its trusted connections read
    // the configuration tables with that right); false only for a test of
    // a login without it.
    // extraInit: more lines of the stand-in's init script.
    // configScript: the console's script makes the configuration database
    // instead.
    bool StartServer(std::string& error, bool osSysadmin = true, const std::string& extraInit = "",
                     const std::string& configScript = "") {
        std::string script = m_dir / "init.txt";
        SqlStandin::Testing::WriteFile(script, "login-os " + OsUser() + (osSysadmin ? " sysadmin" : "") +
                                                   "\nlogin sa " + kSaPassword + "\n" + extraInit +
                                                   (configScript.empty() ? "database corvane\n" : ""));
        if (!m_server.Start(m_dir / "inst", root(), script)) {
            error = m_server.Error();
            return false;
        }
        if (!configScript.empty()) {
            ODBC::Connection c((std::string("DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=") + kSaPassword).c_str());
            for (const std::string& batch : SqlScriptBatches(configScript)) {
                ODBC::Statement s(c);
                s.ExecDirect(batch.c_str());
            }
            return true;
        }
        Sql("CREATE TABLE corvAuditCollectConfigVars (optionname nvarchar(255), value nvarchar(255))");
        Sql("CREATE TABLE corvAuditCollectDatabases (databaseid int, databasename nvarchar(128), auditon int)");
        Sql("CREATE TABLE corvAuditCollectTables (databaseid int, tablename nvarchar(255), opfilter nvarchar(255))");
        Sql("CREATE TABLE corvAuditCollectProcedures (databasename nvarchar(128), procedurename nvarchar(128), "
            "isaudited bit)");
        Sql("CREATE TABLE corvAuditCollectTraceFiles (filename nvarchar(260), status int, stoptime datetime)");
        Sql("CREATE TABLE corvAuditCollectDataFiles (rowkey bigint IDENTITY(1,1) NOT NULL, filename nvarchar(260), "
            "dbid int, status int)");
        return true;
    }
    void StopServer() { m_server.Stop(); }
    SqlStandin::Testing::StandinProcess& server() { return m_server; }

    // Runs a statement in corvane as sa.
    void Sql(const std::string& text) {
        ODBC::Connection c(SaConnection().c_str());
        ODBC::Statement s(c);
        s.ExecDirect(text.c_str());
    }
    void SetVar(const std::string& name, const std::string& value) {
        Sql("DELETE FROM corvAuditCollectConfigVars WHERE optionname = N'" + name + "'");
        Sql("INSERT INTO corvAuditCollectConfigVars VALUES (N'" + name + "', N'" + value + "')");
    }
    // optionname -> value rows of the variables table, in name order.
    std::vector<std::pair<std::string, std::string>> Vars() {
        std::vector<std::pair<std::string, std::string>> out;
        ODBC::Connection c(SaConnection().c_str());
        ODBC::Statement s(c);
        s.ExecDirect("SELECT optionname, value FROM corvAuditCollectConfigVars ORDER BY optionname");
        ODBC::ResultSet rows(s);
        while (rows.Fetch()) {
            char name[512] = {}, value[512] = {};
            SQLLEN a = 0, b = 0;
            rows.GetData(1, SQL_C_CHAR, name, sizeof name, &a);
            rows.GetData(2, SQL_C_CHAR, value, sizeof value, &b);
            out.emplace_back(name, b == SQL_NULL_DATA ? "<null>" : value);
        }
        return out;
    }
    std::string SaConnection() const {
        return std::string("DRIVER={SQL Server};SERVER=(local);UID=sa;PWD=") + kSaPassword + ";DATABASE=corvane";
    }

private:
    TempDir m_dir;
    ScopedEnv m_root, m_name, m_odbcSys, m_odbcUser;
    SqlStandin::Testing::StandinProcess m_server;
};

// The real cvs2 with pipes on its standard input and output, its standard
// error in a log file.
class ChildClient {
public:
    ChildClient() = default;
    ~ChildClient() {
        CloseInput();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_out >= 0) close(m_out);
    }

    bool Start(const std::string& logPath) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::string program = std::string(VANTREL_BIN_DIR) + "/cvs2";
        char* argv[] = {program.data(), nullptr};
        int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        m_log = logPath;
        return rc == 0;
    }

    // Sends a request and reads the reply (the reply's read position is
    // behind its length field).
    Corv::RPCMessage Call(Corv::RPCMessage request) {
        request.writeToHandle(m_in);
        Corv::RPCMessage reply;
        reply.readFromHandle(m_out);
        return reply;
    }
    Corv::RPCMessage Call(uint32_t id) {
        Corv::RPCMessage m;
        m.addUInt32(id);
        return Call(m);
    }
    // Writes raw bytes to the child's input.
    void Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(m_in, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    Corv::RPCMessage Read() {
        Corv::RPCMessage reply;
        reply.readFromHandle(m_out);
        return reply;
    }
    void CloseInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    // The exit code, or -1 when it did not end within the time or ended by a signal.
    int Wait(int seconds = 120) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (m_pid > 0) {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_status;
    }
    pid_t Pid() const { return m_pid; }
    std::string Log() const { return ReadWholeFile(m_log); }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_log;
};

// A reply's status and its text (empty when it carries none).
struct Reply {
    uint32_t status = 0xFFFFFFFF;
    std::string text;
};
inline Reply Decode(Corv::RPCMessage reply) {
    Reply r;
    r.status = reply.scanUInt32();
    if (!reply.isAtEnd()) r.text = WideStringToTString(reply.scanString());
    return r;
}
