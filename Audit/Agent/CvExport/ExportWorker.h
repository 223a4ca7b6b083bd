// The collection of one audited database, as one task of the run's thread
// pool: the history row and the collection lock, the trace packaging, the
// log attach over the online log and the backup pool, the collection window
// from the last good collection's stop point to the current checkpoint, the
// push file with its five sections in order (CSLD, CSLI, CSSO, CSET, CSSE),
// the completion of the history row and the disposal of the log backups.
#pragma once

#include <string>

#include "CvTypes.h"
#include "Mutex.h"

class CAuditJobConfiguration;
class CLogReader;
class ICvPushFile;
struct corvTLSStruct;

// Around the log reader's attach, one database at a time.
extern Mutex g_AttachLock;

// The pool task: 0 when the database was collected, 1 otherwise (the
// record's failure mark carries the result).
unsigned int ExportWorker(corvTLSStruct* record);

// Steps from the collection mode to the push file's history range. 1 when
// the sections can be written (or, with inProgress set, when another
// collection of the database is still open and nothing was done); 0 when
// the collection failed, reported and, once its history row exists,
// completed as failed.
int PrepareForExport(CLogReader* logReader, ICvPushFile* pushFile, CAuditJobConfiguration* jobConfig,
                     const char* server, const char* database, const char* login, const char* password,
                     DWORD databaseId, const char* backupPool, const char* intermediateDirectory,
                     const char* repositoryName, int repositoryFirst, ULONGLONG& historyRowKey,
                     ULONGLONG& traceCutoffKey, char* startLsn, DWORD startLsnSize, char* endLsn,
                     DWORD endLsnSize, SYSTEMTIME& windowStart, SYSTEMTIME& windowEnd, int& inProgress);

// The window start of a first collection (or one whose stop point lies
// before 1900): 1900-01-01 01:01:01, the milliseconds and the day of the
// week kept.
void MendWindowStart(SYSTEMTIME& windowStart);

// The collection mode's text to its number: "basetable" 3, "noreconst" 1,
// "2phase" 2 (without case); known false for any other text (then 3).
int CollectModeFromText(const char* text, bool& known);

// The part of the audited server's name before its instance separator.
std::string ServerHost(const std::string& server);

// The log reader's start for the run: cache size and temporary-space
// limit, and its status callback. Always true.
bool StartCollectionLogReader(DWORD cacheSize, ULONGLONG maxTempSpace);
