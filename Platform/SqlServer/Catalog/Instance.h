// One stand-in SQL Server instance is a directory:
//   DIR/instance.conf        "key=value" lines (InstanceConfig below)
//   DIR/data/<db>.sqlite     one SQLite file per database (master, msdb,
//                            tempdb, model and the user databases), WAL,
//                            synchronous=FULL
// master holds sysdatabases (which databases exist) and syslogins (logins
// with salted PBKDF2-HMAC-SHA256 password hashes, never the password).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DatabaseDescription.h"
#include "Protocol.h"

struct sqlite3;

namespace SqlStandin {
namespace Catalog {

// The collation of a server set up with the installer's defaults.
inline constexpr const char* kDefaultCollation = "SQL_Latin1_General_CP1_CI_AS";
// A SQL Server collation name as the stand-in takes it: letters, digits and
// underscores, saying whether case counts (_CI, _CS or _BIN).
bool ValidCollationName(const std::string& name);

struct InstanceConfig {
    std::string name = "MSSQLSERVER";        // name=
    std::string serverName;                  // servername=; empty: ServerName() derives it
    // version=6|7|8. An instance of 6 (SQL Server 6.5) answers as 6.5 only
    // what a client asks before it finds the server too old: @@version,
    // xp_msver and the driver's DBMS version; it holds no imaged database.
    int version = 8;
    int port = 0;                            // port=N, 0 = any free port
    bool faultRefuseLogins = false;          // fault.refuse_logins=0|1
    int faultDropAfter = 0;                  // fault.drop_after=N, 0 = never
    std::vector<std::string> faultFailFamilies;  // fault.fail_family=A[,B...]
    // collation=: the server's default collation (SERVERPROPERTY('Collation')),
    // which new databases take unless they name their own.
    std::string collation = kDefaultCollation;
    // os=nt|win98: the operating system the server runs on; SQL Server 7.0
    // and 2000 also ran on Windows 98 (the Desktop and Personal Editions).
    bool windows98 = false;
};

std::string InstanceConfigPath(const std::string& dir);
// Reads DIR/instance.conf. Unknown keys, bad values and lines without '='
// are refused with the line number; empty lines and '#' lines are skipped.
bool LoadInstanceConfig(const std::string& dir, InstanceConfig& config, std::string& err);
// Writes DIR/instance.conf atomically.
bool SaveInstanceConfig(const std::string& dir, const InstanceConfig& config, std::string& err);

// @@SERVERNAME: the configured servername, else the machine name, with
// "\NAME" for a named instance.
std::string ServerName(const InstanceConfig& config);
// @@SERVICENAME: "MSSQLSERVER" or the instance name.
std::string ServiceName(const InstanceConfig& config);
// @@version as SQL Server 6.5 (6), 7.0 (7) or 2000 (8) prints it.
std::string VersionString(const InstanceConfig& config);
// xp_msver ProductVersion: "6.50.416", "7.00.623" or "8.00.194".
std::string ProductVersion(const InstanceConfig& config);
// SQL_DBMS_VER: "06.50.0416", "07.00.0623" or "08.00.0194".
std::string DbmsVersion(const InstanceConfig& config);

// Creates DIR, DIR/data, instance.conf and the master, msdb, tempdb and
// model databases with their system tables. An existing instance keeps its
// databases and logins (its system tables are completed) and gets the new
// configuration.
bool CreateInstance(const std::string& dir, const InstanceConfig& config, std::string& err);

struct DatabaseEntry {
    std::string name;  // as sysdatabases spells it
    int32_t dbid = 0;
    std::string path;  // the SQLite file
};
// The database of that name (case-insensitive) from master..sysdatabases.
bool FindDatabase(const std::string& dir, const std::string& name, DatabaseEntry& entry);
// Its SQLite file, or "" when there is no such database.
std::string DatabaseFile(const std::string& dir, const std::string& name);
// All databases in dbid order.
bool ListDatabases(const std::string& dir, std::vector<DatabaseEntry>& entries, std::string& err);

// CREATE DATABASE: a new database with its system tables and its row in
// sysdatabases. Refusals in diag: 1801 when it exists, 102 for a bad name.
// dbid 0 takes the lowest free id from 5 on; version 0 the instance's.
bool CreateDatabase(const std::string& dir, const std::string& name, Wire::Diag& diag);
// `collation` empty: the server's collation.
bool CreateDatabase(const std::string& dir, const std::string& name, int32_t dbid, int version, Wire::Diag& diag,
                    const std::string& collation = "");
// The collation of the database of that name (DATABASEPROPERTYEX(name,
// 'Collation')): the collation of its catalogue's names. False when there
// is no such database.
// The sid of the login that owns the database of that name
// (sysdatabases.sid); false when there is no such database.
bool DatabaseOwnerSid(const std::string& dir, const std::string& name, std::string& sid);
bool FindDatabaseCollation(const std::string& dir, const std::string& name, std::string& collation);

// Creates the described database if it is missing, then replaces the rows
// of every per-database system table the description names with its rows
// (columns it leaves out take their defaults). Master-side rows: the
// database's own sysdatabases row is updated from a sysdatabases table;
// syslogins rows add or update logins (never their password); msdb
// backupset rows replace the database's backup history. Rows naming
// another database are refused. All or nothing per database file.
bool LoadDescription(const std::string& dir, const std::string& descriptionFile, Wire::Diag& diag);
bool LoadDescription(const std::string& dir, const DatabaseDescription& description, Wire::Diag& diag);

// Replaces, in the database of SQLite schema `schema` on `db`, the rows of
// the per-database system tables of `tables` (every table the
// description names when empty) with the description's rows; a table of
// `tables` that the description does not name is emptied. Runs in the
// caller's transaction; the base rows every database has are the caller's
// to put back (EnsureSystemTables).
bool ReplaceSystemRows(sqlite3* db, const std::string& schema, const DatabaseDescription& description,
                       const std::vector<std::string>& tables, std::string& err);

// Logins. AddLogin stores a SQL login with a fresh random salt; the
// password itself is never stored or logged. "sa" gets sid 0x01 and the
// sysadmin role. A login that exists is refused (err "The login '%s'
// already exists."). defaultDb empty means master.
bool AddLogin(const std::string& dir, const std::string& name, const std::string& password,
              const std::string& defaultDb, std::string& err);
// A Windows login (isntname = 1, no password), for integrated security.
// Removes a login (sp_droplogin); false with err when there is none.
bool DropLogin(const std::string& dir, const std::string& name, std::string& err);
bool AddWindowsLogin(const std::string& dir, const std::string& name, const std::string& defaultDb, std::string& err);
// Makes a login a member of sysadmin, as a Windows account of the local
// Administrators group is through BUILTIN\Administrators.
bool GrantSysadmin(const std::string& dir, const std::string& name, std::string& err);

struct LoginInfo {
    std::string name;             // as syslogins spells it
    std::string defaultDatabase;  // syslogins.dbname, master when NULL
    bool windows = false;         // isntname
    bool denied = false;          // denylogin or no access
    std::string sid;              // syslogins.sid: what sysusers.sid and sysdatabases.sid name it by
    bool sysadmin = false;        // a member of the sysadmin role
};
// True when the login of that name (case-insensitive) is a member of the
// sysadmin role; false for any other login, and when master cannot be read.
bool IsSysadmin(const std::string& dir, const std::string& name);
// The login of that name (case-insensitive), or false.
bool FindLogin(const std::string& dir, const std::string& name, LoginInfo& info);
// True when a SQL login of that name exists, is not denied and the password
// matches (constant-time comparison). Any failure is false, with no reason:
// an unknown name costs as much time as a wrong password.
bool VerifyLogin(const std::string& dir, const std::string& name, const std::string& password, LoginInfo& info);

// The stored password record of a login (for tests): empty when none.
std::string StoredPasswordRecord(const std::string& dir, const std::string& name);

}  // namespace Catalog
}  // namespace SqlStandin
