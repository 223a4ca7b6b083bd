#include "Processes.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

#include "CatalogSql.h"
#include "Instance.h"
#include "SystemTableSchema.h"
#include "SystemTables.h"

namespace SqlStandin {
namespace Catalog {

namespace {

using Sql::Statement;

// The commands of the system processes as SQL Server 2000 shows them.
const char* const kSystemCommands[kSystemProcesses] = {
    "LAZY WRITER", "LOG WRITER", "LOCK MONITOR", "SIGNAL HANDLER", "TASK MANAGER",
    "TASK MANAGER", "CHECKPOINT SLEEP", "TASK MANAGER", "TASK MANAGER",
};

struct Master {
    sqlite3* db = nullptr;
    ~Master() { sqlite3_close_v2(db); }
};

bool OpenMaster(const std::string& dir, Master& m, std::string& err) {
    const std::string path = DatabaseFile(dir, "master");
    if (path.empty()) return err = "no master database in " + dir, false;
    m.db = OpenDatabaseFile(path, false, err);
    if (!m.db) return false;
    const SystemTable* table = FindSystemTable("sysprocesses");
    return table && Sql::Exec(m.db, SystemTableDdl(*table, "main"), err);
}

std::string Fixed(const char* column, const std::string& text) {
    const SystemTable* table = FindSystemTable("sysprocesses");
    const SystemColumn* c = table ? FindColumn(*table, column) : nullptr;
    return c ? PadFixed(*c, text) : text;
}

bool Insert(sqlite3* db, const ProcessRow& row, const std::string& status, const std::string& cmd,
            std::string& err) {
    Statement add(db,
                  "INSERT INTO sysprocesses (spid, kpid, dbid, login_time, last_batch, status, hostname, "
                  "program_name, hostprocess, cmd, nt_domain, nt_username, net_address, net_library, loginame) "
                  "VALUES (?1, 0, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!add.Ok()) return err = add.Error(), false;
    const bool system = row.spid <= kSystemProcesses;
    add.Bind(1, static_cast<int64_t>(row.spid));
    add.Bind(2, static_cast<int64_t>(row.dbid));
    add.Bind(3, row.loginTime.empty() ? ProcessTimeNow() : row.loginTime);
    add.Bind(4, Fixed("status", status));
    add.Bind(5, Fixed("hostname", row.hostname));
    add.Bind(6, Fixed("program_name", row.programName));
    add.Bind(7, Fixed("hostprocess", ""));
    add.Bind(8, Fixed("cmd", cmd));
    add.Bind(9, Fixed("nt_domain", row.ntDomain));
    add.Bind(10, Fixed("nt_username", row.ntUsername));
    add.Bind(11, Fixed("net_address", system ? "" : "000000000000"));
    add.Bind(12, Fixed("net_library", system ? "" : "LPC"));
    add.Bind(13, Fixed("loginame", row.loginame));
    if (add.Step() != SQLITE_DONE) return err = add.Error(), false;
    return true;
}

}  // namespace

std::string ProcessTimeNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return text;
}

bool ResetProcesses(const std::string& dir, std::string& err) {
    Master m;
    if (!OpenMaster(dir, m, err)) return false;
    Sql::Transaction tx(m.db);
    if (!tx.Begin(err) || !Sql::Exec(m.db, "DELETE FROM sysprocesses", err)) return false;
    const std::string now = ProcessTimeNow();
    for (int32_t spid = 1; spid <= kSystemProcesses; ++spid) {
        ProcessRow row;
        row.spid = spid;
        row.dbid = 1;
        row.loginTime = now;
        row.loginame = "sa";
        if (!Insert(m.db, row, "background", kSystemCommands[spid - 1], err)) return false;
    }
    return tx.Commit(err);
}

bool ListProcess(const std::string& dir, const ProcessRow& row, std::string& err) {
    if (row.spid <= kSystemProcesses) return err = "a client session cannot take a system process's spid", false;
    Master m;
    if (!OpenMaster(dir, m, err)) return false;
    Statement drop(m.db, "DELETE FROM sysprocesses WHERE spid = ?1");
    if (!drop.Ok()) return err = drop.Error(), false;
    drop.Bind(1, static_cast<int64_t>(row.spid));
    if (drop.Step() != SQLITE_DONE) return err = drop.Error(), false;
    return Insert(m.db, row, "sleeping", "AWAITING COMMAND", err);
}

bool UnlistProcess(const std::string& dir, int32_t spid, std::string& err) {
    if (spid <= kSystemProcesses) return true;
    Master m;
    if (!OpenMaster(dir, m, err)) return false;
    Statement drop(m.db, "DELETE FROM sysprocesses WHERE spid = ?1");
    if (!drop.Ok()) return err = drop.Error(), false;
    drop.Bind(1, static_cast<int64_t>(spid));
    if (drop.Step() != SQLITE_DONE) return err = drop.Error(), false;
    return true;
}

}  // namespace Catalog
}  // namespace SqlStandin
