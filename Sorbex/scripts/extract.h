// The extracts of a handle: the schema file of remote analysis (the
// dictionary of the attached database in tape-format framing, which
// Sbx_DictionaryConnect loads on another machine), and the extract of the
// decoded log into five SQL tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "CvTypes.h"

class CColDescHash;
class CDBList;
class CDBObject;

// Result codes of the schema-file writer beside 0 and the Win32 errors of a
// failed open.
constexpr DWORD kExtractInvalidName = 87;
constexpr DWORD kExtractAllocationFailure = 8;
constexpr DWORD kExtractFailure = 0x11000000;

// Writes the schema file: TAPE, SSET, the seven dictionary streams and
// ESET, each block padded to a 512-byte boundary. The tables' column
// descriptors come from the column cache (a table whose descriptor cannot
// be had gives no column records). 0, or a code above with the last error
// text set.
DWORD WriteSchemaFile(const char* fileName, int keepExisting, CDBObject& dictionary, CDBList* databases,
                      CColDescHash& columns);

class CScriptSession;
class DB;

// The records of the handle's attached range that pass its filter, decoded
// into the five extract tables [N], [N_details], [N_keys], [N_login] and
// [N_ddl] of a database of the caller's choice; a base name that names an
// ordinary table of that database is refused. Appending numbers the new rows
// on from the highest tid and goes on after the record of the last row's
// LSN. 1 with *count main rows written, or 0 with the last error text.
int ExtractToSql(CScriptSession& handle, const char* server, const char* database, const char* login, const char* password,
                 const char* baseName, int withDetails, int append, int stopOnError, int reconstructUpdates,
                 int skipAborted, int32_t* count);

// A login's session in the extract: its spid and the second its login
// started, as "spid/YYYYMMDDhhmmss".
std::string ExtractSessionKey(uint32_t spid, const SYSTEMTIME& start);
// The sessions earlier runs wrote into the login table (its name quoted):
// each one's key and number, and *next the number after the highest (1 for
// an empty table). 1, or 0 with the error logged.
int LoadExtractSessions(DB& db, const std::string& loginTable, std::map<std::string, int32_t>* sessions,
                        int32_t* next);
