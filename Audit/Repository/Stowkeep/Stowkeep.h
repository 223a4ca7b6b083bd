// Stowkeep, the repository maintenance library: eight plain C functions
// that prepare a repository server for a repository without the console
// (the configuration tables, a repository's row, its tables) and ask the
// repository agent to list and restore archived push files. Every function
// prints its errors on standard output and returns 1 or 0.
#pragma once

#include "CvTypes.h"

class DB;
class IStringList;

extern "C" {

// Always 1; *exists 1 when the three configuration tables of configDb can
// be read on the connection.
int CheckServerForRepConfig(DB* db, const char* configDb, int* exists);
// Runs the script of the configuration tables on the server's master
// database; the script creates or uses `database` (its %DATABASE%).
int CreateRepConfigTables(const char* server, const char* database, const char* login, const char* password,
                          const char* script);
// 1 when answered (*exists 1 when server:database has a row), 0 on an ODBC
// error.
int CheckForRepInConfig(DB* db, const char* server, const char* configDb, const char* database, int* exists);
// Inserts the repository's row; archiveDir may be null (an empty folder).
int AddRepToConfig(DB* db, const char* server, const char* configDb, DWORD status, const char* database,
                   DWORD retain, const char* archiveDir, const char* version);
int DeleteRepFromConfig(DB* db, const char* server, const char* database, const char* configDb);
// Runs the repository script in the repository database.
int CreateRepositoryTables(const char* server, const char* database, const char* login, const char* password,
                           const char* script);

// The archived push files of server:database whose data starts in
// [start, end): the names present in the archive folder and those missing,
// two lists the caller releases.
int ListArchiveFiles(const char* server, const char* database, const SYSTEMTIME* start, const SYSTEMTIME* end,
                     IStringList** present, IStringList** missing);
// Asks the repository agent to import those files again into the
// destination repository; 1 when the agent took the request.
int RestoreRepository(const char* server, const char* database, const SYSTEMTIME* start, const SYSTEMTIME* end,
                      const char* destServer, const char* destDatabase, const char* destLogin,
                      const char* destPassword);
}
