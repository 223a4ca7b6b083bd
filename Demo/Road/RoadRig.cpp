/*
 * Runs a complete audit installation on one machine: an audited database instance, a repository
 * instance, the agents cvaudit and cvrepagt, and a TCP relay between the two agents. Rig::Start
 * prepares directories, environment and keys, brings up and fills both instances, opens the relay,
 * writes the agents' settings and starts the agents last. CollectNow then asks for a collection
 * run, Settled tells whether its files have passed through the queue into the repository, and
 * RepositoryChanges and RepositoryReads fetch what arrived. The agents choose their own ports,
 * which are learned from the event log. Start and its steps return false with the reason kept by
 * Fail, while the SQL helpers return an error text that is empty on success.
 */
#include "RoadRig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "Instance.h"
#include "CommandCOMMProtocol.h"
#include "CvException.h"
#include "DB.h"
#include "EventLog.h"
#include "Des.h"
#include "ImageBuilder.h"
#include "LiveImage.h"
#include "OdbcQuerySupport.h"
#include "OpCodes.h"
#include "Win32/RegistryKey.h"

// POSIX leaves this declaration to the program. Process::Start passes it on, which is how the
// values set in Rig::Start reach the agents.
extern char** environ;

namespace Road {

namespace {

using Clock = std::chrono::steady_clock;

// The part after the colon is the repository's database. The audited databases' rows and the
// repository's own registration both take the name from here, so that the two sides agree.
constexpr const char* kRepositoryName = "(local)\\REPO:reprepo";
constexpr const char* kRepositoryKey = "(local)/REPO";
constexpr const char* kConfigDb = "corvane";

// Tests the condition at once and then about every 50 ms. The clock is looked at only after a
// failed test, so a slow condition can overrun the timeout by the time one test takes.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        usleep(50000);
    }
    return true;
}

// Returns an empty text for a file that can't be read. Reading to the end of the stream, not by
// file size, matters for the files under /proc, which report a size of 0.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Makes a Unicode SQL literal with quotes doubled: it's becomes N'it''s'.
std::string Quoted(const std::string& text) {
    std::string out = "N'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// Runs the script batch by batch and stops at the first one that fails, returning its error; the
// batches before it are not undone here.
std::string RunScript(DB& db, const std::string& path) {
    if (!std::ifstream(path)) return "cannot read " + path;
    for (std::string batch : SqlScriptBatches(path)) {
        if (batch.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        // The 12 is the length of the placeholder. Searching from the start each time comes to an
        // end because the replacement doesn't contain the placeholder.
        for (size_t at; (at = batch.find("%CORV_OWNER%")) != std::string::npos;) batch.replace(at, 12, "dbo");
        if (std::string err = Exec(db, batch); !err.empty()) return err;
    }
    return "";
}

namespace {

// The login goes to Data2 and the password to Data1, each encrypted with its own key, so neither
// the values nor the keys may be swapped. The keys have to come from the file that
// VANTREL_KEY_FILE names for the agents.
void SetCredentials(Win32::RegistryKey& key, const DesKeys& keys, const char* login, const char* password) {
    std::string l = DesEncrypt(login, &keys.login), p = DesEncrypt(password, &keys.password);
    key.SetValue("Data2", REG_BINARY, l.data(), static_cast<DWORD>(l.size()));
    key.SetValue("Data1", REG_BINARY, p.data(), static_cast<DWORD>(p.size()));
}

}  // namespace

// ---- Process --------------------------------------------------------------

bool Process::Start(const std::vector<std::string>& argv, const std::string& logPath) {
    // The object tracks one child at a time; without this a second start would overwrite m_pid and
    // lose the first process.
    Stop();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added, so descriptor 1 must be open on the log before
    // 2 becomes a copy of it. The log is opened for appending, which keeps the output of earlier
    // starts.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn doesn't search PATH, so the first argument must be a path to the program. The
    // pointers in args lead into the caller's strings, which live until the call returns.
    int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The pid is not usable after a failed spawn; -1 is the mark for no process that Stop, Kill
    // and Running test.
    if (rc != 0) m_pid = -1;
    return rc == 0;
}

// Asks with SIGTERM and turns to Kill when the time is up. The result is the raw wait status, not
// the exit code, so a process that exits with 2 gives 512 on Linux; -1 stands for no process, a
// failed wait or a process that had to be killed.
int Process::Stop(int timeoutMs) {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        // With WNOHANG a result of 0 means the child still runs. An error other than an
        // interrupted call ends the loop, since there is then no child to wait for.
        if (r == m_pid || (r < 0 && errno != EINTR)) break;
        if (Clock::now() > deadline) {
            Kill();
            return -1;
        }
        usleep(20000);
    }
    m_pid = -1;
    return status;
}

// SIGKILL can't be caught or ignored, so the wait has no time limit. Reaping the child and
// clearing m_pid keep later calls from signalling a pid that the system has given to another
// process.
void Process::Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

// Not a mere question: a child that has ended is reaped here and its status dropped, so a later
// Stop returns -1.
bool Process::Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

// ---- Relay ----------------------------------------------------------------

bool Relay::Open(unsigned short target) {
    // The target may still be 0 at this point, as in Rig::Start; the real port is set once the
    // repository agent has announced it.
    m_target = target;
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listener, 64) != 0) return false;
    // The address was bound with port 0, so the system picked a free one, and getsockname tells
    // which. m_port is filled in before the acceptor thread starts.
    socklen_t n = sizeof a;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
    return true;
}

// The order matters. The acceptor is ended first so that no connection or pump is added any more,
// then Cut wakes the pumps, and the sockets are closed after the pumps have been joined. Closed
// earlier, a descriptor number could be reused while a pump still reads from it. A second call
// returns at once because m_listener is then -1.
void Relay::Close() {
    if (m_listener < 0) return;
    m_stop = true;
    shutdown(m_listener, SHUT_RDWR);
    if (m_acceptor.joinable()) m_acceptor.join();
    Cut();
    std::vector<std::thread> pumps;
    {
        // The threads are taken out under the lock but joined without it, so a concurrent Cut
        // isn't held up while they finish.
        std::lock_guard<std::mutex> hold(m_lock);
        pumps.swap(m_pumps);
    }
    for (auto& t : pumps) t.join();
    std::lock_guard<std::mutex> hold(m_lock);
    for (int s : m_sockets) close(s);
    m_sockets.clear();
    close(m_listener);
    m_listener = -1;
}

// Breaks the connections that exist now while the relay goes on listening, so a peer can connect
// again. The sockets are only shut down: their pumps notice the end, and the descriptors stay in
// m_sockets until Close.
void Relay::Cut() {
    std::lock_guard<std::mutex> hold(m_lock);
    for (int s : m_sockets) shutdown(s, SHUT_RDWR);
}

void Relay::Accept() {
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        // The 200 ms limit makes the thread look at m_stop again even when no client comes.
        if (poll(&p, 1, 200) <= 0) continue;
        int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // A refused client has already been accepted by the system, so it sees a connection that
        // ends at once rather than a failed connect.
        if (m_refuse) {
            close(client);
            continue;
        }
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The target is read anew for each connection, so after a restart of the repository agent
        // the next connection goes to its new port.
        a.sin_port = htons(m_target);
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(server);
            close(client);
            continue;
        }
        // Counts only connections whose both halves came up; refused clients and failed connects
        // to the target are left out.
        ++m_carried;
        // Both sockets and their pump are recorded under one hold of the lock, so Cut and Close
        // can't find half a connection.
        std::lock_guard<std::mutex> hold(m_lock);
        m_sockets.push_back(client);
        m_sockets.push_back(server);
        m_pumps.emplace_back([this, client, server] { Pump(client, server); });
    }
}

// Both directions of one connection; when either side ends, both end.
void Relay::Pump(int a, int b) {
    char buffer[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (bool open = true; open && !m_stop;) {
        if (poll(p, 2, 200) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Reading also on a hang-up or error delivers the data that is still waiting; only a
            // result of 0 or less ends the connection.
            ssize_t got = read(p[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                open = false;
                break;
            }
            for (ssize_t sent = 0; sent < got;) {
                // send may take just a part, so the rest is offered again from where it stopped.
                // MSG_NOSIGNAL turns a peer that has gone into an error result, where a SIGPIPE
                // would by default end the whole process.
                ssize_t w = send(p[1 - i].fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                sent += w;
            }
        }
    }
    // The descriptors are shut down but not closed, as m_sockets still lists them and Close is the
    // one to release them.
    shutdown(a, SHUT_RDWR);
    shutdown(b, SHUT_RDWR);
}

// ---- helpers --------------------------------------------------------------

std::string Exec(DB& db, const std::string& sql) {
    // Exec works on handle 0 and Query on handle 1. Each closes its cursor before and after use,
    // so that a result left open earlier can't block the next statement.
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    const bool ok = db.SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h);
    std::string err = ok ? "" : std::string(db.GetSTMTError()) + " in: " + sql.substr(0, 200);
    // Steps through the further results of the batch before the cursor is closed, since closing
    // early can cut a batch short.
    while (ok && SQLMoreResults(h) == SQL_SUCCESS) {
    }
    SQLFreeStmt(h, SQL_CLOSE);
    return err;
}

// Fetches all rows as text before it returns. The error is cleared on success; without an error
// pointer a failed query looks like one with no rows. A database null comes back as the text NULL,
// which Signature counts on.
std::vector<std::vector<std::string>> Query(DB& db, const std::string& sql, std::string* error) {
    std::vector<std::vector<std::string>> rows;
    SQLHSTMT h = db.hstmt[1];
    SQLFreeStmt(h, SQL_CLOSE);
    if (!db.SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h)) {
        if (error) *error = std::string(db.GetSTMTError()) + " in: " + sql.substr(0, 200);
        SQLFreeStmt(h, SQL_CLOSE);
        return rows;
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(h, &columns);
    while (SQL_SUCCEEDED(SQLFetch(h))) {
        std::vector<std::string> row;
        for (SQLUSMALLINT c = 1; c <= columns; ++c) {
            std::string value;
            bool null = false;
            // A long value arrives in pieces of up to 4,095 characters, as each piece needs room
            // for a closing zero. One of 10,000 characters takes three rounds: 4,095, 4,095 and
            // 1,810.
            for (;;) {
                char buffer[4096];
                SQLLEN indicator = 0;
                SQLRETURN rc = SQLGetData(h, c, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
                if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) break;
                if (indicator == SQL_NULL_DATA) {
                    null = true;
                    break;
                }
                // The indicator gives the length that was left before this call, or SQL_NO_TOTAL.
                // If that doesn't fit, the buffer is full and holds one character less than its
                // size.
                const size_t got = indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buffer)
                                       ? sizeof buffer - 1
                                       : static_cast<size_t>(indicator);
                value.append(buffer, got);
                if (rc == SQL_SUCCESS) break;
            }
            row.push_back(null ? "NULL" : value);
        }
        rows.push_back(std::move(row));
    }
    SQLFreeStmt(h, SQL_CLOSE);
    if (error) error->clear();
    return rows;
}

// Puts a change into one text so that two descriptions of it can be compared. An update of
// dbo.Accounts with key Id=5 and Balance from 10 to 20 gives Accounts|5|update|Balance:10>20.
// Activity, login, user, time and the aborted mark are left out, so they never make two changes
// differ.
std::string Signature(const RepositoryChange& c) {
    std::string key = c.key;
    // "Id=5" and "5" are the same key.
    if (size_t eq = key.find('='); eq != std::string::npos) key = key.substr(eq + 1);
    // "dbo.Accounts" and "Accounts" are the same table.
    std::string table = c.table.substr(c.table.find('.') == std::string::npos ? 0 : c.table.find('.') + 1);
    std::string text = table + "|" + key + "|" + c.operation;
    for (const auto& [name, values] : c.columns) {
        // Null and empty text count as equal, and a column whose value didn't change is dropped. A
        // change that lists all its columns thus matches one that lists just the altered ones.
        std::string before = values.first == "NULL" ? "" : values.first;
        std::string after = values.second == "NULL" ? "" : values.second;
        if (before == after) continue;
        text += "|" + name + ":" + before + ">" + after;
    }
    return text;
}

// Only builds the statements; SetUpAudited runs them in the order returned. The databases must
// come before the tables, which refer to them by number.
std::vector<std::string> AuditedServerRows(const AuditedServerSettings& s) {
    std::vector<std::string> rows = {
        "insert into corvane..corvAuditCollectConfigVars values (N'AgentMachine', " + Quoted(s.agentMachine) + ")",
        // A daily schedule from long ago; runs come from "collect now".
        "insert into corvane..corvAuditCollectConfigVars values (N'StartTime', N'2005-01-01 00:00:00.000')",
        "insert into corvane..corvAuditCollectConfigVars values (N'Frequency', N'1440')",
    };
    if (!s.dataFileShare.empty())
        rows.push_back("insert into corvane..corvAuditCollectConfigVars values (N'DataFileShare', " +
                       Quoted(s.dataFileShare) + ")");
    for (const std::string& database : s.databases)
        rows.push_back("insert into corvane..corvAuditCollectDatabases (databasename, databaselogbackuppool, "
                       "backupppid, globalrepositoryname, auditon, mode) values (" +
                       Quoted(database) + ", " + Quoted(s.backupPool) + ", 0, " + Quoted(s.repositoryName) +
                       ", '1', 'basetable')");
    // The id is not read back from the server but taken as the database's place in the list,
    // counted from 1. Each table is entered for each database, so two databases and three tables
    // give six rows.
    for (size_t id = 1; id <= s.databases.size(); ++id)
        for (const auto& [table, key] : s.tables)
            rows.push_back("insert into corvane..corvAuditCollectTables (databaseid, tablename, logicalkey) "
                           "values (" + std::to_string(id) + ", " + Quoted("dbo." + table) + ", " + Quoted(key) +
                           ")");
    for (const std::string& login : s.trustedLogins)
        rows.push_back("insert into corvane..corvAuditCollectTrustedUsers values (1, " + Quoted(login) + ")");
    return rows;
}

// Counts the strings from this source that contain the announcement. An agent's start takes this
// count beforehand and hands it to AnnouncedPort as the number to skip.
size_t Announcements(const std::string& machineRoot, const char* source, const char* announcement) {
    std::vector<Platform::EventLog::Record> records;
    Platform::EventLog::ReadAll(machineRoot, records);
    size_t n = 0;
    for (const auto& record : records)
        if (record.source == source)
            for (const std::string& text : record.strings) n += text.find(announcement) != std::string::npos;
    return n;
}

// Waits up to 120 seconds for an announcement beyond the first ones given by after, which belong
// to earlier starts of the same agent. Returns 0 when none comes or when the process has ended,
// even if it had announced a port before.
unsigned short AnnouncedPort(const std::string& machineRoot, const char* source, const char* announcement,
                             size_t after, const std::function<bool()>& running) {
    unsigned short port = 0;
    bool ended = false;
    WaitFor(
        [&] {
            std::vector<Platform::EventLog::Record> records;
            Platform::EventLog::ReadAll(machineRoot, records);
            size_t seen = 0;
            for (const auto& record : records) {
                if (record.source != source) continue;
                for (const std::string& text : record.strings) {
                    size_t at = text.find(announcement);
                    // seen grows only on strings that match. With after at 2, the third match is
                    // the first one whose port is taken.
                    if (at == std::string::npos || ++seen <= after) continue;
                    // The port must directly follow the announcement text; atoi stops at the first
                    // character that is no digit.
                    port = static_cast<unsigned short>(std::atoi(text.c_str() + at + std::strlen(announcement)));
                }
            }
            ended = !running();
            return port != 0 || ended;
        },
        120000);
    return ended ? 0 : port;
}

// There is no where clause, so all audited databases get the same repository address.
std::string RepositoryHostRow(const std::string& host, unsigned short port) {
    return "update corvane..corvAuditCollectDatabases set repositoryhostname = " + Quoted(host) +
           ", repositoryhostport = " + std::to_string(port);
}

// ---- Rig ------------------------------------------------------------------

Rig::Rig(RigOptions options) : m_o(std::move(options)) {}

Rig::~Rig() { StopAll(); }

// Returns false in every case, so a step can record its reason and give up in one statement.
bool Rig::Fail(const std::string& why) {
    m_error = why;
    return false;
}

// Stops the senders before what they talk to. The tasks are killed after their agent, which could
// otherwise start new ones; CollectionTasks still finds them by their environment once the parent
// is gone.
void Rig::StopAll() {
    m_cvaudit.Stop();
    for (pid_t task : CollectionTasks()) kill(task, SIGKILL);
    m_cvrepagt.Stop();
    m_relay.Close();
    m_repository.Stop();
    m_audited.Stop();
}

// Gives up at the first step that fails and leaves running what was already started; StopAll or
// the destructor ends it.
bool Rig::Start() {
    namespace fs = std::filesystem;
    m_machine = m_o.work + "/machine";
    m_install = m_o.work + "/install";
    m_queue = m_o.queueDir.empty() ? m_o.work + "/queue" : m_o.queueDir;
    m_archive = m_o.archiveDir.empty() ? m_o.work + "/archive" : m_o.archiveDir;
    for (const std::string& d : {m_machine, m_install, m_queue, m_archive, m_o.work + "/pool", m_o.work + "/share",
                                 m_o.work + "/components"})
        fs::create_directories(d);
    // These must be set before the first child is started, because children get a copy of the
    // environment. The environment belongs to the whole process, so the values of one rig at a
    // time can hold.
    setenv("VANTREL_MACHINE_ROOT", m_machine.c_str(), 1);
    setenv("VANTREL_MACHINE_NAME", kAudited, 1);
    setenv("VANTREL_KEY_FILE", (m_o.work + "/keys").c_str(), 1);
    setenv("ROAD_LOGIN_PASSWORD", kPassword, 1);
    if (m_o.shortWaits) {
        // The agents' waits shortened as the faults need them.
        setenv("VANTREL_AGENT_TIMINGS",
               ("monitorCycleMs=" + std::to_string(m_o.monitorCycleMs) +
                ",pollIntervalMs=1000,transferRetryBaseS=2,transferRetryMaxS=4,transferFailureEvery=2,"
                "stuckTransferTimeoutS=20")
                   .c_str(),
               1);
        setenv("VANTREL_REPAGENT_TIMINGS", "pollIntervalMs=1000,pollBackoffMaxMs=2000,recoveryIntervalMs=2000", 1);
    } else {
        setenv("VANTREL_AGENT_TIMINGS", ("monitorCycleMs=" + std::to_string(m_o.monitorCycleMs)).c_str(), 1);
        // A rig with short waits may have run earlier in this process, and its value would
        // otherwise reach this rig's agent. The other variable needs no such step, as both
        // branches set it.
        unsetenv("VANTREL_REPAGENT_TIMINGS");
    }
    try {
        CreateDesKeyFile(m_o.work + "/keys");
    } catch (const CvException& e) {
        return Fail(std::string("the key file: ") + e.GetMessage());
    }

    // The audited database's files.
    SqlStandin::Image::BuildOptions build;
    build.outputDir = m_o.work + "/image";
    SqlStandin::Image::ImageManifest manifest;
    std::string err;
    if (!SqlStandin::Image::BuildLiveImage(m_o.imageScript, build, manifest, err))
        return Fail("the image builder: " + err);

    std::string init = "servername " + std::string(kAudited) + "\nversion 8\nport 0\ndescription " +
                       manifest.descriptionPath + "\nlogin sa env:ROAD_LOGIN_PASSWORD master\n";
    for (const auto& [name, script] : m_o.moreDatabases) {
        SqlStandin::Image::BuildOptions more;
        // Each further database is built into a directory of its own, and its description becomes
        // one more line of the same init text.
        more.outputDir = m_o.work + "/image-" + name;
        SqlStandin::Image::ImageManifest built;
        if (!SqlStandin::Image::BuildLiveImage(script, more, built, err))
            return Fail("the image builder (" + name + "): " + err);
        init += "description " + built.descriptionPath + "\n";
    }
    for (const auto& [login, database] : m_o.logins)
        init += "login " + login + " env:ROAD_LOGIN_PASSWORD " + database + "\n";
    // The server components process connects as a trusted machine
    // administrator, as its service account does.
    if (const passwd* user = getpwuid(getuid())) init += "login-os " + std::string(user->pw_name) + " sysadmin\n";
    SqlStandin::Testing::WriteFile(m_o.work + "/audited.init", init);
    // Generous: an instance opening several images on a loaded machine.
    if (!m_audited.Start(m_o.work + "/audited", m_machine, m_o.work + "/audited.init", 600000,
                         m_o.work + "/audited.log"))
        return Fail("the audited instance: " + m_audited.Error());
    if (!SetUpAudited()) return false;

    // Creates both databases that SetUpRepository connects to next. The password is given by the
    // name of its environment variable, so it doesn't stand in the file.
    SqlStandin::Testing::WriteFile(m_o.work + "/repository.init",
                                   "name REPO\nversion 8\nport 0\nlogin sa env:ROAD_LOGIN_PASSWORD master\n"
                                   "database corvane\ndatabase reprepo\n");
    if (!m_repository.Start(m_o.work + "/repository", m_machine, m_o.work + "/repository.init", 120000,
                            m_o.work + "/repository.log"))
        return Fail("the repository instance: " + m_repository.Error());
    if (!SetUpRepository()) return false;

    // The agents listen on ports the system gives them and say which in the
    // event log; a port picked here and handed over could be taken in
    // between, by another rig's agent as well.
    if (!m_relay.Open(0)) return Fail("the relay cannot listen");
    {
        auto config = std::make_unique<DB>(kAudited, kConfigDb, "sa", kPassword, "Road rig");
        // The audited server is told the relay's port, not the agent's, so that transfers run
        // through the relay and can be cut or refused there. The relay must therefore be open
        // before this row is written.
        if (std::string e = Exec(*config, RepositoryHostRow("127.0.0.1", m_relay.Port())); !e.empty())
            return Fail(e);
    }
    WriteAgentSettings();
    // The repository agent goes first because its start gives the relay a target; the collection
    // agent then finds a working way to the repository.
    if (!StartRepositoryAgent()) return false;
    if (!StartCollectionAgent()) return false;
    return true;
}

bool Rig::SetUpAudited() {
    namespace fs = std::filesystem;
    // The Server Components' key: the installation directory holds the
    // server components process under its installed name.
    const std::string components = m_o.work + "/components";
    // With an error code passed in, these calls don't throw when a link or file is left from an
    // earlier run in the same work directory.
    std::error_code ec;
    fs::create_symlink(m_o.binDir + "/cvs2", components + "/CvS2.exe", ec);
    // The trace packager that CvS2 runs for each finished SELECT trace file.
    fs::create_symlink(m_o.binDir + "/cvpkgtrace", components + "/CvPkgTrace.exe", ec);
    fs::copy_file(m_o.binDir + "/CvAlertMsg.mc", components + "/CvAlertMsg.mc", ec);
    {
        Win32::RegistryKey key;
        key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Server Components\\1.0", REG_OPTION_NON_VOLATILE,
                   KEY_ALL_ACCESS);
        key.SetString("InstallDirectory", components.c_str());
        Win32::RegistryKey instance;
        instance.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Server Components\\1.0\\Instances\\MSSQLServer",
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    }
    DB master(kAudited, "master", "sa", kPassword, "Road rig");
    if (!master.isObjectReady()) return Fail(std::string("the audited instance: ") + master.GetSTMTError());
    // All four procedures come from the one library in the options. They have to be registered
    // before the call of xp_CvServer_Init below.
    for (const char* procedure :
         {"xp_CvServer_Init", "xp_CvServer_LogAttach", "xp_CvServer_Lock", "xp_CvServer_PackageTraceData"})
        if (std::string e = Exec(master, std::string("EXEC sp_addextendedproc '") + procedure + "', '" +
                                             m_o.cvserver + "'");
            !e.empty())
            return Fail(e);
    if (std::string e = RunScript(master, m_o.auditScript); !e.empty()) return Fail("auditserveradd.sql: " + e);
    if (std::string e = Exec(master, "EXEC master..xp_CvServer_Init N'MSSQLSERVER', 0"); !e.empty()) return Fail(e);
    AuditedServerSettings settings;
    settings.agentMachine = kAudited;
    settings.dataFileShare = m_o.work + "/share";
    settings.backupPool = m_o.work + "/pool";
    settings.repositoryName = kRepositoryName;
    // The main database is entered first and so has id 1 in AuditedServerRows; the further ones
    // follow in their order.
    settings.databases.push_back(m_o.database);
    for (const auto& more : m_o.moreDatabases) settings.databases.push_back(more.first);
    settings.tables = m_o.auditedTables;
    settings.trustedLogins = m_o.trustedLogins;
    const std::vector<std::string> statements = AuditedServerRows(settings);
    for (const std::string& sql : statements)
        if (std::string e = Exec(master, sql); !e.empty()) return Fail(e);
    // The site's application logins: each a user of its database that
    // reads and writes its tables, as the site's administrator set them up.
    for (const auto& [login, database] : m_o.logins) {
        DB site(kAudited, database.c_str(), "sa", kPassword, "Road rig");
        if (!site.isObjectReady()) return Fail("the database " + database + ": " + site.GetSTMTError());
        if (std::string e = Exec(site, "EXEC sp_grantdbaccess " + Quoted(login)); !e.empty()) return Fail(e);
        // A separate error text is needed here, as an empty list of tables is a valid answer for a
        // database without any.
        std::string error;
        const auto tables = Query(site, "select name from sysobjects where xtype = 'U'", &error);
        if (!error.empty()) return Fail(error);
        // The names stand in brackets so that a table or login with a blank or a reserved word as
        // its name still works.
        for (const auto& row : tables)
            if (std::string e = Exec(site, "GRANT SELECT, INSERT, UPDATE, DELETE ON [" + row.at(0) + "] TO [" + login + "]");
                !e.empty())
                return Fail(e);
    }
    return true;
}

// Works on two databases: the configuration database gets the server script and the row that
// registers the repository, and the repository database gets its own script.
bool Rig::SetUpRepository() {
    DB config(kRepositoryServer, "corvane", "sa", kPassword, "Road rig");
    if (!config.isObjectReady()) return Fail(std::string("the repository instance: ") + config.GetSTMTError());
    if (std::string e = RunScript(config, m_o.repServerScript); !e.empty()) return Fail("repserveradd.sql: " + e);
    if (std::string e = Exec(config, "insert into corvAuditRepRepositories (repositoryname, databasename, status, "
                                     "retainvalue, archivedir, version, lasttid) values (" +
                                         Quoted(kRepositoryName) + ", N'reprepo', 1, 30, " + Quoted(m_archive) +
                                         ", '2.3.1005.175.0', 0)");
        !e.empty())
        return Fail(e);
    DB repo(kRepositoryServer, kRepositoryDatabase, "sa", kPassword, "Road rig");
    if (!repo.isObjectReady()) return Fail(std::string("the repository database: ") + repo.GetSTMTError());
    if (std::string e = RunScript(repo, m_o.repositoryScript); !e.empty()) return Fail("corvrepository.sql: " + e);
    return true;
}

// Needs the key file, so it runs after CreateDesKeyFile, and it has to be done before the agents
// are started.
void Rig::WriteAgentSettings() {
    std::error_code ec;
    std::filesystem::create_symlink(m_o.binDir + "/cvexport", m_install + "/cvexport", ec);
    DesKeys keys = ReadDesKeyFile(m_o.work + "/keys");
    Win32::RegistryKey product;
    product.Create(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Vantrel\\1.0", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    product.SetString("InstallDirectory", m_install.c_str());

    Win32::RegistryKey agent, servers, target;
    agent.Create(product, u"CollectionAgent", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    agent.SetString("IntermediatePushFileQueue", m_queue.c_str());
    agent.SetDWord("TCPIPCommandPort", 0);
    agent.SetDWord("TCPIPCommandIP", inet_addr("127.0.0.1"));
    servers.Create(agent, u"TargetServers", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    target.Create(servers, u"AUDITSRV", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    SetCredentials(target, keys, "sa", kPassword);
    target.SetString("ConfigurationDB", kConfigDb);
    target.SetString("ServerPlatform", "SQL Server");

    Win32::RegistryKey repAgent, repServers, repServer;
    repAgent.Create(product, u"RepositoryAgent", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    repAgent.SetDWord("TCPIPListenerPort", 0);
    repAgent.SetDWord("TCPIPCommandPort", 0);
    repAgent.SetDWord("TCPIPCommandIP", inet_addr("127.0.0.1"));
    repAgent.SetDWord("diagnostic", 0);
    repServers.Create(repAgent, u"RepositoryServers", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    // A backslash would separate two registry keys, so the instance name is written with a slash
    // here.
    repServer.Create(repServers, u"(local)/REPO", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    repServer.SetString("ServerPlatform", "SQL Server");
    repServer.SetString("ConfigurationDB", kConfigDb);
    SetCredentials(repServer, keys, "sa", kPassword);
}

bool Rig::StartCollectionAgent() {
    ++m_auditStarts;
    // Counted before the start: a quick agent could otherwise announce itself before the count,
    // and its line would be skipped as an old one.
    const size_t before = Announcements(m_machine, kCollectionAgentSource, kCommandServerUp);
    if (!m_cvaudit.Start({m_o.binDir + "/cvaudit", "-ns"}, m_o.work + "/cvaudit.out"))
        return Fail("cvaudit cannot be started");
    // Up when its command server says where it listens.
    m_commandPort =
        AnnouncedPort(m_machine, kCollectionAgentSource, kCommandServerUp, before, [&] { return m_cvaudit.Running(); });
    if (m_commandPort == 0) return Fail("cvaudit did not come up; " + LogTail());
    return true;
}

bool Rig::StartRepositoryAgent() {
    ++m_repStarts;
    // The two servers of this agent announce themselves with different texts, so each needs its
    // own count from before the start.
    const size_t commandBefore = Announcements(m_machine, kRepositoryAgentSource, kCommandServerUp);
    const size_t transferBefore = Announcements(m_machine, kRepositoryAgentSource, kTransferServerUp);
    if (!m_cvrepagt.Start({m_o.binDir + "/cvrepagt", "-ns"}, m_o.work + "/cvrepagt.out"))
        return Fail("cvrepagt cannot be started");
    auto running = [&] { return m_cvrepagt.Running(); };
    m_listenPort = AnnouncedPort(m_machine, kRepositoryAgentSource, kTransferServerUp, transferBefore, running);
    // The second wait is skipped if the first one failed, and the 0 leads to the same error below.
    m_repCommandPort =
        m_listenPort ? AnnouncedPort(m_machine, kRepositoryAgentSource, kCommandServerUp, commandBefore, running) : 0;
    if (m_repCommandPort == 0) return Fail("cvrepagt did not come up; " + LogTail());
    // A restarted agent may listen on another port. Only the relay has to learn of it, as its own
    // port stays the same and the row on the audited server remains valid.
    m_relay.Target(m_listenPort);
    return true;
}

// Uses the directory and log of the first start; the steps of SetUpRepository are not repeated.
bool Rig::StartRepositoryInstance() {
    if (!m_repository.Start(m_o.work + "/repository", m_machine, "", 120000, m_o.work + "/repository.log"))
        return Fail("the repository instance did not start again: " + m_repository.Error());
    return true;
}

// Flips one setting in the instance's configuration file. Returns true when it already stands as
// asked, and false when the file doesn't hold it in either form.
bool Rig::RefuseRepositoryLogins(bool on) {
    const std::string path = SqlStandin::Catalog::InstanceConfigPath(m_o.work + "/repository");
    std::string text = ReadText(path);
    const std::string off = "fault.refuse_logins=0", set = "fault.refuse_logins=1";
    size_t at = text.find(on ? off : set);
    if (at == std::string::npos) return text.find(on ? set : off) != std::string::npos;
    // The two texts differ in their last digit only, so the length of one fits both.
    text.replace(at, off.size(), on ? set : off);
    // The new text is written beside the file and renamed over it. The rename replaces the file in
    // one step, so a reader gets the old or the new text and not a half-written one.
    return SqlStandin::Testing::WriteFile(path + ".new", text) && rename((path + ".new").c_str(), path.c_str()) == 0;
}

// Finds this rig's running cvexport processes by walking /proc. A process may end during the walk;
// its files then read as empty and the entry is passed over.
std::vector<pid_t> Rig::CollectionTasks() {
    std::vector<pid_t> tasks;
    const pid_t parent = m_cvaudit.Pid();
    DIR* proc = opendir("/proc");
    if (!proc) return tasks;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only names that are a whole number stand for processes; others, such as self, are
        // skipped.
        if (pid <= 0 || *end) continue;
        std::string stat = ReadText("/proc/" + std::string(e->d_name) + "/stat");
        // The program name stands in parentheses and may itself contain blanks or parentheses,
        // hence the search for the last closing one. From "4711 (cvexport) S 4700" the name is
        // cvexport, the state S and the parent 4700.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = stat.substr(open + 1, close - open - 1);
        if (name != "cvexport") continue;
        // A task of this rig: a child of its agent, or one left by an agent
        // that was killed (its environment names this rig's machine).
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        // A zombie has finished its work and just waits to be reaped; counting it would hold up
        // Settled.
        if (state == 'Z') continue;
        std::string env = ReadText("/proc/" + std::string(e->d_name) + "/environ");
        if (ppid == parent || env.find("VANTREL_MACHINE_ROOT=" + m_machine) != std::string::npos)
            tasks.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return tasks;
}

// The connection is returned whether it came up or not, so the caller must ask isObjectReady
// first. One password serves because Start gives all logins the same.
std::unique_ptr<DB> Rig::Connect(const std::string& login, const char* application) {
    return std::make_unique<DB>(kAudited, m_o.database.c_str(), login.c_str(), kPassword, application);
}

std::unique_ptr<DB> Rig::Repository(const char* database) {
    return std::make_unique<DB>(kRepositoryServer, database, "sa", kPassword, "Road rig");
}

// Sends a header and the server's name to the agent's command port and returns an empty text if
// the agent acknowledges, else the reason. This is the answer to the command alone; whether the
// run has finished is for Settled to tell.
std::string Rig::CollectNow() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_commandPort);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return "the collection agent's command port does not answer";
    }
    // The limit of 120 seconds holds for each recv; without it an agent that stays silent would
    // block the caller for good.
    timeval limit{120, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string server = kAudited;
    char header[kCommandHeaderSize];
    EncodeCommandHeader(header, CMD_COLLECT_NOW, static_cast<uint32_t>(server.size()));
    std::string request = std::string(header, sizeof header) + server;
    bool sent = send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string reply;
    // TCP keeps no message boundaries, so the bytes are gathered over as many calls as it takes.
    // reply is replaced only when all n have arrived.
    auto readExact = [&](size_t n) {
        std::string out;
        while (out.size() < n) {
            char b[4096];
            ssize_t got = recv(s, b, std::min(sizeof b, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(b, static_cast<size_t>(got));
        }
        reply = out;
        return true;
    };
    std::string result = "no answer to collect now";
    if (sent && readExact(kCommandHeaderSize)) {
        CommandCOMMHeader h = DecodeCommandHeader(reply.data());
        std::string text;
        // The length comes from the other side and is bounded before that much is read. A reply
        // with no text, or one too long, leaves the text empty.
        if (h.length > 0 && h.length < 65536 && readExact(h.length)) text = reply;
        result = h.command == CMD_ACK ? "" : "refused: " + std::string(text.c_str());
    }
    close(s);
    return result;
}

// Rows come oldest first, and Settled relies on the last one being the newest. A failed connection
// gives an empty list, which Settled takes as not settled.
std::vector<HistoryRow> Rig::CollectionHistory() {
    std::vector<HistoryRow> rows;
    DB config(kAudited, kConfigDb, "sa", kPassword, "Road rig");
    if (!config.isObjectReady()) return rows;
    for (const auto& r : Query(config, "select status, pushfilename, detailedstatus from corvAuditCollectHistory "
                                       "order by rowkey"))
        rows.push_back({std::atoi(r[0].c_str()), r[1], r[2]});
    return rows;
}

// Connects afresh on each call, so it goes on working after the repository instance has been
// restarted.
std::vector<HistoryRow> Rig::ImportHistory() {
    std::vector<HistoryRow> rows;
    auto config = Repository("corvane");
    if (!config->isObjectReady()) return rows;
    for (const auto& r : Query(*config, "select status, pushfilename, detailedstatus from corvAuditRepHistory "
                                        "order by rowkey"))
        rows.push_back({std::atoi(r[0].c_str()), r[1], r[2]});
    return rows;
}

// Takes one look without waiting, so the caller repeats it until it returns true. The checks
// follow the path of the data, from task to collection rows, queue and import rows, and why names
// the first thing found unfinished. after is the number of collection rows that existed before the
// changes.
bool Rig::Settled(std::string& why, size_t after) {
    if (!CollectionTasks().empty()) return why = "a collection task is running", false;
    const std::vector<HistoryRow> collected = CollectionHistory();
    for (const HistoryRow& r : collected)
        if (r.status != 4 && r.status != 2) return why = "collection row at status " + std::to_string(r.status), false;
    // With after at 3, at least a fourth row is needed, and the newest must have status 4. A
    // newest row at 2 passes the loop above but not this test.
    if (collected.size() <= after || collected.back().status != 4)
        return why = "no collection run since the changes has been transferred", false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_queue, ec))
        if (e.is_regular_file()) return why = "the queue holds " + e.path().filename().string(), false;
    // The last row of each file decides.
    std::map<std::string, int> last;
    // Later rows overwrite earlier ones, which depends on ImportHistory's order. Files are matched
    // by bare name, so the directories in the two histories don't have to agree.
    for (const HistoryRow& r : ImportHistory()) last[std::filesystem::path(r.file).filename().string()] = r.status;
    for (const auto& [file, status] : last)
        if (status != 7 && status != 8) return why = file + " at import status " + std::to_string(status), false;
    // A file the repository agent received but could not begin to import
    // (its connection failed) has no import row yet: it waits for recovery.
    for (const HistoryRow& r : collected) {
        const std::string file = std::filesystem::path(r.file).filename().string();
        if (r.status == 4 && !file.empty() && !last.count(file)) return why = file + " not imported yet", false;
    }
    why.clear();
    return true;
}

// Reads the transactions first and then attaches the column values by activity id. The left joins
// keep a transaction whose table, key, login or owner is missing; such a field holds the text
// NULL. If the second query fails, changes without columns are returned, so the caller must test
// error first.
std::vector<RepositoryChange> RepositoryChanges(DB& repository, std::string& error) {
    std::vector<RepositoryChange> changes;
    DB* repo = &repository;
    auto rows = Query(*repo,
                      "select t.ACTIVITYID, tb.TABLENAME, k.VALUE, t.OPCODEID, l.LOGINNAME, o.OWNERNAME, t.TIME, "
                      "t.ABORTED_OP from corvtransactions t left join corvtranstables tt on tt.ACTIVITYID = "
                      "t.ACTIVITYID left join corvtables tb on tb.TABLEID = tt.TABLEID "
                      "left join corvkeys k on k.KEYID = t.KEYID left join corvsessions s on s.SESSIONID = "
                      "t.SESSIONID left join corvlogins l on l.LOGINID = s.LOGINID left join corvowners o on "
                      "o.OWNERID = t.OWNERID order by t.ACTIVITYID",
                      &error);
    if (!error.empty()) return changes;
    // Maps an activity to its position, not to a pointer, because the vector moves its elements as
    // it grows.
    std::map<long long, size_t> index;
    for (const auto& r : rows) {
        RepositoryChange c;
        c.activity = std::atoll(r[0].c_str());
        c.table = r[1];
        c.key = r[2];
        // An operation other than these three keeps its number, so a read shows as "op 50".
        const int op = std::atoi(r[3].c_str());
        c.operation = op == static_cast<int>(kOpInsert)   ? "insert"
                      : op == static_cast<int>(kOpUpdate) ? "update"
                      : op == static_cast<int>(kOpDelete) ? "delete"
                                                          : "op " + r[3];
        c.login = r[4];
        c.user = r[5];
        c.time = r[6];
        c.aborted = r[7] == "1" ? "1" : "";
        index[c.activity] = changes.size();
        changes.push_back(std::move(c));
    }
    auto details = Query(*repo, "select ACTIVITYID, COLNAME, VAL1, VAL2 from corvdetails", &error);
    for (const auto& d : details) {
        auto at = index.find(std::atoll(d[0].c_str()));
        // VAL2 holds the value before the change, VAL1 the value after it.
        if (at != index.end()) changes[at->second].columns[d[1]] = {d[3], d[2]};
    }
    return changes;
}

std::vector<RepositoryChange> Rig::RepositoryChanges(std::string& error) {
    auto repo = Repository();
    if (!repo->isObjectReady()) {
        error = std::string("the repository: ") + repo->GetSTMTError();
        return {};
    }
    // The qualification is needed: inside the class the plain name finds the member function,
    // which hides the free one.
    return Road::RepositoryChanges(*repo, error);
}

// Takes the last bytes of each agent's log, so the first line shown may be cut. A log that is
// missing or empty is left out.
std::string Rig::LogTail(size_t bytes) {
    std::string out;
    for (const char* name : {"cvaudit.out", "cvrepagt.out"}) {
        std::string text = ReadText(m_o.work + "/" + name);
        if (text.size() > bytes) text = text.substr(text.size() - bytes);
        if (!text.empty()) out += std::string("--- ") + name + ":\n" + text + "\n";
    }
    return out;
}

// Sets the operation filter of one table, starts the SELECT trace and waits until it runs. Returns
// an empty text on success, and may be called again for another table.
std::string Rig::AuditReads(const std::string& table, const std::string& opFilter) {
    DB master(kAudited, "master", "sa", kPassword, "Road rig");
    if (!master.isObjectReady()) return std::string("the audited instance: ") + master.GetSTMTError();
    // Registering a procedure a second time would be an error, so its name is looked up first.
    for (const char* procedure : {"xp_CvServer_SetDataFileShare", "xp_CvServer_TraceConfigure"})
        if (Query(master, std::string("select name from master..sysobjects where name = '") + procedure + "'").empty())
            if (std::string e = Exec(master, std::string("EXEC sp_addextendedproc '") + procedure + "', '" +
                                                 m_o.cvserver + "'");
                !e.empty())
                return e;
    const std::string share = Quoted(m_o.work + "/share");
    // The statements run in this order, so the filter and the share are in place when the trace is
    // configured.
    for (const std::string& sql :
         {"update corvane..corvAuditCollectTables set opfilter = " + Quoted(opFilter) + " where tablename = " +
              Quoted("dbo." + table),
          "EXEC master..xp_CvServer_SetDataFileShare " + share + ", " + share,
          std::string("EXEC master..xp_CvServer_TraceConfigure")})
        if (std::string e = Exec(master, sql); !e.empty()) return e;
    // The trace runs once its file is listed as being written.
    if (!WaitFor(
            [&] {
                return !Query(master, "select filename from corvane..corvAuditCollectTraceFiles where status = 2")
                            .empty();
            },
            120000))
        return "the SELECT trace did not start; " + LogTail();
    return "";
}

std::vector<RepositoryRead> Rig::RepositoryReads(std::string& error) {
    std::vector<RepositoryRead> reads;
    auto repo = Repository();
    if (!repo->isObjectReady()) {
        error = std::string("the repository: ") + repo->GetSTMTError();
        return reads;
    }
    // A read is operation 50; its text is in the trace details, the tables
    // it read in the transaction's tables.
    const auto rows = Query(*repo,
                            "select t.ACTIVITYID, l.LOGINNAME, t.TIME, d.DETAILTEXT, t.FAILED from corvtransactions t "
                            "join corvtracedetails d on d.ACTIVITYID = t.ACTIVITYID left join corvsessions s on "
                            "s.SESSIONID = t.SESSIONID left join corvlogins l on l.LOGINID = s.LOGINID where "
                            "t.OPCODEID = 50 order by t.TIME, t.ACTIVITYID",
                            &error);
    if (!error.empty()) return reads;
    for (const auto& r : rows) {
        // The fields are filled by position, so the order of the columns in the select must match
        // that of RepositoryRead.
        RepositoryRead read{r[1], r[2], r[3], r[4], {}};
        // This query uses the same statement handle as the one above; that works because Query had
        // fetched all its rows before it returned.
        for (const auto& t : Query(*repo, "select tb.TABLENAME from corvtranstables tt join corvtables tb on "
                                          "tb.TABLEID = tt.TABLEID where tt.ACTIVITYID = " + r[0] +
                                          " order by tb.TABLENAME",
                                   &error))
            read.tables.push_back(t[0]);
        // A failure drops the reads gathered so far, so the caller gets either the full list or an
        // empty one with error set.
        if (!error.empty()) return {};
        reads.push_back(std::move(read));
    }
    return reads;
}

}  // namespace Road
