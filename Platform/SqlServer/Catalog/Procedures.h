// The system procedures of the stand-in: sp_dboption, sp_spaceused and
// xp_msver with SQL Server's result shapes.
#pragma once

#include <cstdint>
#include <sqlite3.h>
#include <map>
#include <string>
#include <vector>

#include "Instance.h"
#include "Protocol.h"

namespace SqlStandin {
namespace Catalog {

// The 8 KB pages an image's allocation gives one table (its data, its
// indexes and its text, each with its IAM pages): all it has reserved,
// those in use, and the data and text pages among them.
struct ImagePages {
    int64_t reserved = 0, used = 0, data = 0;
};

struct ProcContext {
    sqlite3* db = nullptr;       // the session's connection
    std::string schema = "main"; // the SQLite schema of the current database on that connection
    std::string instanceDir;
    InstanceConfig config;
    int32_t spid = 0;
    std::string database;        // the current database's name
    std::string login;
    int32_t returnStatus = 0;    // set by RunProcedure: 0 success, 1 failure (as SQL Server's procedures)
    // sp_spaceused: the tables of a database served from a live image, by
    // object id.
    std::map<int32_t, ImagePages> imagePages;
};

// Runs the system procedure `name` (lower-case, without "master.." or
// "dbo.") with its arguments in order. Each result set it produces is
// appended to out.results (hasRows); its errors and messages go in a
// Result of their own (error set for an error, rowCount -1) so the engine
// can report them in order. Returns false, appending nothing, when the
// procedure is not one of the stand-in's (the engine then reports 2812).
//
// sp_dboption reads and writes master..sysdatabases through its own
// connection to master (DIR/data), so it does not depend on what the
// session has attached.
bool RunProcedure(ProcContext& ctx, const std::string& name, std::vector<Wire::Param>& args, Wire::BatchReply& out);

}  // namespace Catalog
}  // namespace SqlStandin
