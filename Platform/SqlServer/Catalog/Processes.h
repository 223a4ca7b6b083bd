// master..sysprocesses: one row per live session of the instance. The
// server's own system processes (spids 1 to kSystemProcesses, below 50 as
// SQL Server keeps them) are listed when the server starts; each client
// session is listed when its login succeeds and unlisted when it ends.
#pragma once

#include <cstdint>
#include <string>

namespace SqlStandin {
namespace Catalog {

constexpr int32_t kSystemProcesses = 9;

struct ProcessRow {
    int32_t spid = 0;
    int32_t dbid = 0;
    std::string loginTime;  // "YYYY-MM-DD hh:mm:ss.fff", local time
    std::string hostname;
    std::string programName;
    std::string ntDomain;
    std::string ntUsername;
    std::string loginame;
};

// Empties the table and lists the system processes, logged in at the
// server's start (now). False with err when master cannot be written.
bool ResetProcesses(const std::string& dir, std::string& err);
// Lists one client session (its login time now when row.loginTime is empty).
bool ListProcess(const std::string& dir, const ProcessRow& row, std::string& err);
// Removes a client session's row; system processes stay.
bool UnlistProcess(const std::string& dir, int32_t spid, std::string& err);

// The current local time as SQL Server's datetime text.
std::string ProcessTimeNow();

}  // namespace Catalog
}  // namespace SqlStandin
