// Extended procedures in the stand-in's T-SQL: the registrations in master
// (sp_addextendedproc, sp_dropextendedproc, sp_procoption ... 'startup'),
// EXEC of a registered procedure through the server's host, DBCC name(FREE)
// and the startup procedures. Registrations live in master's table
// standin_xprocs (name, library file, startup flag).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Protocol.h"
#include "XpHost.h"

namespace SqlStandin {
namespace Xp {

// The host of this server process.
Host& ServerHost();

struct ExecContext {
    std::string instanceDir;
    std::string database;          // the current database
    bool masterQualified = false;  // the name was written master..name or master.dbo.name
    std::string login;             // the session's login
};

// Runs `name` (lower case) when it is one of the three registration
// procedures or a registered extended procedure: appends its results and
// messages to `out` and sets returnStatus. False, touching nothing, when it
// is neither.
bool RunProcedure(const ExecContext& ctx, const std::string& name, const std::vector<Wire::Param>& args,
                  Wire::BatchReply& out, int32_t& returnStatus);

// DBCC name(FREE): unloads the library; appends DBCC's completion message.
// Only a member of sysadmin may: any other login gets error 2571.
void FreeLibrary(const ExecContext& ctx, const std::string& name, Wire::BatchReply& out);

// Runs a T-SQL procedure of master by its name: true when it ran, with its
// return status and the texts of its messages ("; N: text" each).
using TsqlRunner = std::function<bool(const std::string& name, int32_t& status, std::string& messages)>;

// Runs every procedure marked for startup, without arguments, in name
// order: the extended procedures through the host, the T-SQL procedures of
// master through `runTsql` (when there is none, they are reported as not
// run). One line per procedure in `report`.
void RunStartupProcedures(const std::string& instanceDir, std::vector<std::string>& report,
                          const TsqlRunner& runTsql = nullptr);

// The procedure's outcome as the driver carries it: messages as
// diagnostics (errors as failed results), result sets with ODBC column
// types. Exposed for tests.
void AppendCallResult(const CallResult& result, Wire::BatchReply& out);
// An argument of SQL Server's type for a batch value.
Argument ToArgument(const Wire::Param& param);

}  // namespace Xp
}  // namespace SqlStandin
