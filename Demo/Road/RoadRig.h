// The main road on one host, as real processes: an audited database imaged
// by the image builder and served by a SQL Server stand-in with CvServer
// loaded, the collection agent (cvaudit -ns) that runs the collection task
// (cvexport), CvFTP to the repository agent (cvrepagt -ns) through a
// loopback relay of the rig's own, and the repository database on a second
// stand-in instance. Used by the demonstration's last step and by the
// delivery check (vantrel-road-check).
//
// The rig lives in a working directory of its own, with its own machine
// root; it sets the process's environment for the programs it starts.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "StandinProcess.h"

class DB;

namespace Road {

// A program started from an argument vector, its output in a file.
class Process {
public:
    Process() = default;
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::string& logPath);
    // SIGTERM, then SIGKILL after `timeoutMs`; the wait status, or -1.
    int Stop(int timeoutMs = 60000);
    // SIGKILL: a process that dies without any clean-up.
    void Kill();
    bool Running();
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A TCP relay on 127.0.0.1 to a port of the same host; Cut() ends every
// connection it carries, and Refuse() closes new ones as they come.
class Relay {
public:
    ~Relay() { Close(); }
    // Listens on a port of its own; connections go to `target`, or are
    // dropped while it is 0.
    bool Open(unsigned short target);
    void Target(unsigned short target) { m_target = target; }
    void Close();
    unsigned short Port() const { return m_port; }
    void Cut();
    void Refuse(bool refuse) { m_refuse = refuse; }
    // Connections carried so far.
    int Carried() const { return m_carried; }

private:
    void Accept();
    void Pump(int from, int to);
    std::atomic<unsigned short> m_target{0};
    unsigned short m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false}, m_refuse{false};
    std::atomic<int> m_carried{0};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<int> m_sockets;
    std::vector<std::thread> m_pumps;
};

// One change as the repository holds it.
struct RepositoryChange {
    long long activity = 0;
    std::string table, key, operation, login, user, time, aborted;
    // Column name -> (before, after).
    std::map<std::string, std::pair<std::string, std::string>> columns;
};

// What identifies a change when the repository is compared with the changes
// made: table, key value, operation and the columns it changed (before and
// after; unchanged columns of an update and empty values left out).
std::string Signature(const RepositoryChange& change);

// A read as the repository holds it: its login, time, statement text,
// failed flag ("0" or "1") and the tables it read.
struct RepositoryRead {
    std::string login, time, text, failed;
    std::vector<std::string> tables;
};

// A history row's status, file and text.
struct HistoryRow {
    int status = 0;
    std::string file, detail;
};

struct RigOptions {
    std::string work;          // a fresh directory of the rig's own
    std::string binDir;        // where the programs are
    std::string cvserver;      // the CvServer library
    std::string auditScript;   // auditserveradd.sql
    std::string repServerScript;  // repserveradd.sql
    std::string repositoryScript; // corvrepository.sql
    std::string imageScript;   // the audited database's image script
    std::string database;      // the imaged database's name
    // Further audited databases (name, image script), their tables audited
    // as the first one's.
    std::vector<std::pair<std::string, std::string>> moreDatabases;
    std::vector<std::pair<std::string, std::string>> auditedTables;  // name, key column
    std::vector<std::string> trustedLogins;
    std::vector<std::pair<std::string, std::string>> logins;  // name, default database
    // The collection agent's monitor cycle and the waits the faults need
    // shortened (the agents' own defaults otherwise).
    unsigned monitorCycleMs = 1000;
    bool shortWaits = true;
    // Directories on file systems of their own (for a full disk), or "".
    std::string queueDir, archiveDir;
};

class Rig {
public:
    static constexpr const char* kAudited = "AUDITSRV";
    static constexpr const char* kRepositoryServer = "AUDITSRV\\REPO";
    static constexpr const char* kRepositoryDatabase = "reprepo";
    static constexpr const char* kPassword = "Road-Pw-1";

    explicit Rig(RigOptions options);
    ~Rig();

    // Everything up to two running agents; false with Error().
    bool Start();
    void StopAll();
    const std::string& Error() const { return m_error; }

    // A connection to the audited database as a login of the options.
    std::unique_ptr<DB> Connect(const std::string& login, const char* application = "Road workload");
    std::unique_ptr<DB> Repository(const char* database = kRepositoryDatabase);

    // "Collect now" over the collection agent's command link: "" or why not.
    std::string CollectNow();

    // The processes, for the faults and restarts.
    bool StartCollectionAgent();
    bool StartRepositoryAgent();
    bool StartRepositoryInstance();
    Process& CollectionAgent() { return m_cvaudit; }
    Process& RepositoryAgent() { return m_cvrepagt; }
    SqlStandin::Testing::StandinProcess& RepositoryInstance() { return m_repository; }
    SqlStandin::Testing::StandinProcess& AuditedInstance() { return m_audited; }
    Relay& TransferRelay() { return m_relay; }
    // The collection tasks the agent is running now.
    std::vector<pid_t> CollectionTasks();
    // The repository instance refuses every login while `on`.
    bool RefuseRepositoryLogins(bool on);

    std::vector<HistoryRow> CollectionHistory();
    std::vector<HistoryRow> ImportHistory();
    // True when no push file is on its way: a collection run begun after the
    // first `after` history rows has been transferred, every collection row
    // is transferred (or its run failed), every import row final, the queue
    // empty.
    bool Settled(std::string& why, size_t after);
    std::vector<RepositoryChange> RepositoryChanges(std::string& error);

    const std::string& QueueDir() const { return m_queue; }
    const std::string& ArchiveDir() const { return m_archive; }
    std::string LogTail(size_t bytes = 4000);

    // SELECT auditing of one audited table, turned on as the console does
    // it: the table's operation filter set to `opFilter`, the data file
    // directory (the share) handed to the server components and their
    // configuration refreshed; returns once the SELECT trace writes its
    // file. "" or why not.
    std::string AuditReads(const std::string& table, const std::string& opFilter);
    // The reads the repository holds, oldest first.
    std::vector<RepositoryRead> RepositoryReads(std::string& error);

private:
    bool Fail(const std::string& why);
    bool SetUpAudited();
    bool SetUpRepository();
    void WriteAgentSettings();

    RigOptions m_o;
    std::string m_error, m_machine, m_queue, m_archive, m_install;
    unsigned short m_listenPort = 0, m_commandPort = 0, m_repCommandPort = 0;
    SqlStandin::Testing::StandinProcess m_audited, m_repository;
    Process m_cvaudit, m_cvrepagt;
    Relay m_relay;
    int m_auditStarts = 0, m_repStarts = 0;
};

// The rows the console writes into an audited server's configuration
// database once auditserveradd.sql has made it: the collection agent's
// machine, a daily schedule from long ago (runs come from "collect now"),
// the data file share (none when empty), each audited database with its
// log backup pool and repository (server:database), the audited tables of
// each database (name, logical key) and the trusted logins.
struct AuditedServerSettings {
    std::string agentMachine, dataFileShare, backupPool, repositoryName;
    std::vector<std::string> databases;
    std::vector<std::pair<std::string, std::string>> tables;
    std::vector<std::string> trustedLogins;
};
std::vector<std::string> AuditedServerRows(const AuditedServerSettings& settings);
// Where the audited databases' push files go: the repository agent's host
// and transfer port.
std::string RepositoryHostRow(const std::string& host, unsigned short port);
// The changes a repository database holds, oldest first.
std::vector<RepositoryChange> RepositoryChanges(DB& repository, std::string& error);

// What the agents write to their machine's event log once a server of theirs
// listens, the port following: they are given port 0 and say which port the
// system gave them, since a port picked free beforehand may be taken before
// the agent binds it.
constexpr char kCollectionAgentSource[] = "CvAuditAgent", kRepositoryAgentSource[] = "CvRepAgt";
constexpr char kCommandServerUp[] = "Command server listening on 127.0.0.1 port ",
               kTransferServerUp[] = "CvFTP server listening on port ";
// How many times `source` has written `announcement` to the event log of the
// machine root.
size_t Announcements(const std::string& machineRoot, const char* source, const char* announcement);
// The port of the newest announcement beyond the first `after`, once it is
// written; 0 when `running` says the program has ended first, or after two
// minutes.
unsigned short AnnouncedPort(const std::string& machineRoot, const char* source, const char* announcement,
                             size_t after, const std::function<bool()>& running);

// Runs a creation script as the console does: batches end at lines that
// read GO, and %CORV_OWNER% becomes dbo. "" or the first failure.
std::string RunScript(DB& db, const std::string& path);
// Runs a statement; "" or the error.
std::string Exec(DB& db, const std::string& sql);
// Every row of a query, each column as text ("NULL" for null).
std::vector<std::vector<std::string>> Query(DB& db, const std::string& sql, std::string* error = nullptr);

}  // namespace Road
