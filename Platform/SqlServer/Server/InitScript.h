// The instance script that `sqlserver-standin --init SCRIPT` applies: one
// command a line, fields separated by blanks, '#' starts a comment line.
//   name X                          instance name (default MSSQLSERVER)
//   servername S                    @@SERVERNAME (MACHINE or MACHINE\INST)
//   version 6|7|8                   SQL Server 6.5 (holds no description), 7.0 or 2000
//   port N                          TCP port on 127.0.0.1, 0 = any free port
//   login NAME PASSWORD [DEFAULTDB] [sysadmin]
//                                   a SQL login; PASSWORD may be env:VAR,
//                                   the value of that environment variable;
//                                   sysadmin: a member of the sysadmin role
//   login-os OSUSER                 a login for integrated security
//   collation NAME                  the server's collation (default
//                                   SQL_Latin1_General_CP1_CI_AS)
//   database NAME [COLLATION]       an empty user database, in the server's
//                                   collation unless it names its own
//   description FILE                a database from a description file
//                                   (relative to the script's folder)
//   fault KEY VALUE                 refuse_logins 0|1, drop_after N,
//                                   fail_family NAME[,NAME]
// The whole script is checked before anything is applied; an error names
// its line. Settings are applied first, then databases and descriptions in
// script order, then logins (so a login's default database may come later
// in the script).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace SqlStandin {
namespace Server {

struct ScriptDatabase {
    bool fromDescription = false;  // `description FILE` rather than `database NAME`
    std::string value;             // the name, or the description's path
    std::string collation;         // `database NAME COLLATION`; empty: the server's
    int line = 0;
};

struct ScriptLogin {
    std::string name;
    std::string password;  // resolved from env:VAR; never logged
    std::string defaultDb;
    bool osLogin = false;  // login-os: for integrated security
    bool sysadmin = false;  // a member of the sysadmin role (login-os: an administrator of the machine)
    int line = 0;
};

struct ScriptFault {
    std::string key;  // refuse_logins, drop_after or fail_family
    std::string value;
    int line = 0;
};

struct InitScript {
    std::optional<std::string> name;
    std::optional<std::string> serverName;
    std::optional<int> version;
    std::optional<int> port;
    std::optional<std::string> collation;
    std::vector<ScriptFault> faults;
    std::vector<ScriptDatabase> databases;
    std::vector<ScriptLogin> logins;
};

// Parses a script's text; relative description paths are taken from
// baseDir. False with err "line N: ..." on the first bad line.
bool ParseInitScript(const std::string& text, const std::string& baseDir, InitScript& script, std::string& err);
// Reads and parses a script file.
bool ReadInitScript(const std::string& path, InitScript& script, std::string& err);

}  // namespace Server
}  // namespace SqlStandin
