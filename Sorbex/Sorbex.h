/* Public interface of libsorbex.so, the log reader. Every export is a plain
 * C function; those that take a handle take it as their last argument.
 * Failures return 0 or null and leave a text for Sbx_GetErrorTxt, which is
 * kept per thread. */
#ifndef SORBEX_SORBEX_H
#define SORBEX_SORBEX_H

#include <stdint.h>

#include "log/SorbexRecords.h"
#include "records/summary.h"

#define SBX_API extern "C" __attribute__((visibility("default")))

class CSorbex;
class CFileList;
/* The analysis record of Sbx_LoadAnalysis. */
struct SBX_ANALYSIS;

/* Once per process: maker and product words (neither may be empty for
 * Sbx_Allocate), mode, cache size and temporary-space limit in bytes (only
 * the first call's sizes take effect), diagnostic switch. 1; 0 after a
 * caught exception. */
SBX_API int32_t Sbx_Initialize(const char* maker, const char* product, int32_t mode, uint64_t cacheBytes,
                               uint64_t tempSpaceLimit, int32_t diagnostic);
/* A new handle, or null before a successful Sbx_Initialize. */
SBX_API CSorbex* Sbx_Allocate(void);
/* Frees the handle, not what connecting and attaching created. */
SBX_API void Sbx_Free(CSorbex* hSbx);
/* The calling thread's last error text, valid until the next call on the
 * same handle or Sbx_Free. */
SBX_API const char* Sbx_GetErrorTxt(CSorbex* hSbx);
/* Copies the file and product version texts into buffers of the given
 * sizes (in bytes, with the NUL); a text that does not fit is cut and
 * terminated. 1 when both fit whole, else 0. */
SBX_API int32_t Sbx_GetDllVersion(char* fileVersion, uint32_t fileVersionSize, char* productVersion,
                                  uint32_t productVersionSize);
/* Sets the ODBC driver of all later server connections; returns the stored
 * copy. The handle is not consulted. */
SBX_API const char* Sbx_SetOdbcDriver(const char* driver, CSorbex* hSbx);
/* A null callback turns reporting and cancelling off. */
SBX_API void Sbx_SetStatusCallback(SBX_STATUS_CALLBACK callback);
/* Writes the bytes held by each named pool to standard output. Call after
 * Sbx_Initialize. */
SBX_API void Sbx_DumpMemoryUsage(void);

/* Browsing (functions that need an attached log fail with "Log is not
 * attached." before one is). The end of the log or of the filtered range
 * is success with *eof 1. */
SBX_API int32_t Sbx_GetNextLogRecord(LOGREC_HDR* record, int32_t force, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_SetBrowseDirection(int32_t direction, CSorbex* hSbx);
SBX_API int32_t Sbx_SetContext(int32_t context, CSorbex* hSbx);
SBX_API const char16_t* Sbx_GetErrFileName(CSorbex* hSbx);
SBX_API int32_t Sbx_DecodeData(LOGREC_HDR* record, int32_t flags, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextColumnData(const char16_t** name, const char** value, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextModifyData(const char16_t** name, uint32_t* length, const char** before,
                                      const char** after, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextKeyData(const char16_t** name, const char** value, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_ListColNames(const char16_t* tableName, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_ListColumns(int32_t objectId, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextColName(const char16_t** name, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_GetColumnInfo(int32_t objectId, uint32_t* columns, int32_t* clustered, CSorbex* hSbx);
SBX_API int32_t Sbx_ScanForDbEvents(int32_t flag, CSorbex* hSbx);
SBX_API int32_t Sbx_FilterDbEvents(const char* kinds, CSorbex* hSbx);
SBX_API int32_t Sbx_GetDbEvent(LOGREC_HDR* record, int32_t wide, CSorbex* hSbx);
SBX_API int32_t Sbx_Audit_IsAbortedTransactions(LOGREC_HDR* record, LSN* beginLsn, int32_t* aborted, CSorbex* hSbx);

/* Filters and the filter index. */
SBX_API int32_t Sbx_SetFilterState(int32_t state, CSorbex* hSbx);
SBX_API int32_t Sbx_ResetFilter(CSorbex* hSbx);
SBX_API int32_t Sbx_FilterUserData(int32_t flag, CSorbex* hSbx);
SBX_API int32_t Sbx_SetSearchDepth(int32_t seconds, int32_t records, CSorbex* hSbx);
SBX_API int32_t Sbx_SetTimeRange(const SYSTEMTIME* start, const SYSTEMTIME* end, CSorbex* hSbx);
SBX_API int32_t Sbx_FilterUid(int32_t uid, CSorbex* hSbx);
SBX_API int32_t Sbx_FilterSpid(int32_t spid, CSorbex* hSbx);
SBX_API int32_t Sbx_FilterOpCode(int32_t opcode, CSorbex* hSbx);
SBX_API int32_t Sbx_FilterTableName(const char16_t* tableName, CSorbex* hSbx);
SBX_API int32_t Sbx_FilterTableId(int32_t objectId, CSorbex* hSbx);
SBX_API int32_t Sbx_FilterDroppedTable(const char16_t* tableName, int32_t objectId, int32_t droppedId, CSorbex* hSbx);
SBX_API int32_t Sbx_FilterDroppedTableSchema(const char16_t* tableName, int32_t* objectId, uint32_t lsnVlf,
                                             uint32_t lsnBlock, uint32_t lsnSlot, CSorbex* hSbx);
SBX_API void Sbx_FilterNTUser(const char16_t* name, CSorbex* hSbx);
SBX_API void Sbx_FilterSqlUser(const char16_t* name, CSorbex* hSbx);
SBX_API void Sbx_FilterAppName(const char16_t* name, CSorbex* hSbx);
SBX_API void Sbx_FilterHostName(const char16_t* name, CSorbex* hSbx);
SBX_API void Sbx_FilterAllNTUsers(int32_t flag, CSorbex* hSbx);
SBX_API void Sbx_FilterAllSqlUsers(int32_t flag, CSorbex* hSbx);
SBX_API void Sbx_FilterAllAppNames(int32_t flag, CSorbex* hSbx);
SBX_API void Sbx_FilterAllHostNames(int32_t flag, CSorbex* hSbx);
SBX_API void Sbx_FilterEnableNTUsers(int32_t flag, CSorbex* hSbx);
SBX_API void Sbx_FilterEnableSqlUsers(int32_t flag, CSorbex* hSbx);
SBX_API void Sbx_FilterEnableAppNames(int32_t flag, CSorbex* hSbx);
SBX_API void Sbx_FilterEnableHostNames(int32_t flag, CSorbex* hSbx);
SBX_API int32_t Sbx_CreateFilterIndex(CSorbex* hSbx);
SBX_API int32_t Sbx_DisableIndex(CSorbex* hSbx);
SBX_API int32_t Sbx_EnableIndex(CSorbex* hSbx);

/* Logins. */
SBX_API int32_t Sbx_GetLogin(LOGREC_HDR* record, CLogin* login, CSorbex* hSbx);
SBX_API int32_t Sbx_IsLoginInfoAvailable(CSorbex* hSbx);

SBX_API void Sbx_ListNTNames(CSorbex* hSbx);
SBX_API void Sbx_ListSqlNames(CSorbex* hSbx);
SBX_API void Sbx_ListAppNames(CSorbex* hSbx);
SBX_API void Sbx_ListHostNames(CSorbex* hSbx);
/* The next name of the list; a null name and *eof 1 after the last. */
SBX_API int32_t Sbx_GetNextNTName(const char16_t** name, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextSqlName(const char16_t** name, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextAppName(const char16_t** name, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextHostName(const char16_t** name, int32_t* eof, CSorbex* hSbx);

/* The handle's flags and the attached files. */
SBX_API int32_t Sbx_SetProtocol(int32_t protocol, CSorbex* hSbx);
SBX_API void Sbx_IgnoreOnlineLog(int32_t flag, CSorbex* hSbx);
SBX_API void Sbx_GetNamedPipe(int32_t value, CSorbex* hSbx);
/* A new list with one reference, which the caller releases. */
SBX_API CFileList* Sbx_GetAttachedFileList(CSorbex* hSbx);
/* The name of file `index` of the current virtual log; null past the last. */
SBX_API const char16_t* Sbx_GetLogName(uint32_t index, CSorbex* hSbx);
SBX_API void Sbx_SetNoreconstBlobs(int32_t flag, CSorbex* hSbx);

/* Tables, databases and users of the dictionary. */
SBX_API void Sbx_ListTables(CSorbex* hSbx);
SBX_API const char16_t* Sbx_GetNextTableName(int32_t* objectId, char* type, CSorbex* hSbx);
SBX_API void Sbx_ListDB(CSorbex* hSbx);
SBX_API const char16_t* Sbx_GetNextDBName(CSorbex* hSbx);
SBX_API void Sbx_ListUidNames(CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextUidName(const char16_t** name, int32_t* uid, int32_t* eof, CSorbex* hSbx);
SBX_API const char16_t* Sbx_GetUidName(int32_t uid, CSorbex* hSbx);
SBX_API const char16_t* Sbx_GetSuidName(int32_t suid, CSorbex* hSbx);

/* Single-transaction navigation and the transactions open at the last
 * checkpoint. */
SBX_API int32_t Sbx_ListTrans(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_SetStartOfTrans(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_SetEndOfTrans(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_EndSingleTransMode(CSorbex* hSbx);
SBX_API int32_t Sbx_IsSingleTransMode(CSorbex* hSbx);
SBX_API int32_t Sbx_SetNextOp(LOGREC_HDR* record, int32_t noFilter, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_SetPrevOp(LOGREC_HDR* record, int32_t noFilter, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_SkipToNextTrans(LOGREC_HDR* record, int32_t noFilter, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_SkipToPrevTrans(LOGREC_HDR* record, int32_t noFilter, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_GetOpenTransCount(int32_t* count, CSorbex* hSbx);
SBX_API int32_t Sbx_ListOpenTran(int32_t index, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextOpenRecord(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx);

/* Positioning. An LSN in three arguments: sequence, block, slot (the low
 * half of the third). */
SBX_API int32_t Sbx_RewindLog(CSorbex* hSbx);
SBX_API int32_t Sbx_SetLogAtEnd(CSorbex* hSbx);
SBX_API int32_t Sbx_PositionLogAtEnd(CSorbex* hSbx);
SBX_API int32_t Sbx_SetLogPosition(uint32_t lsnVlf, uint32_t lsnBlock, uint32_t lsnSlot, CSorbex* hSbx);
SBX_API int32_t Sbx_SetLogRelativePos(int32_t percent, int32_t formerPercent, uint64_t formerPosition,
                                      CSorbex* hSbx);
SBX_API int32_t Sbx_SkipRecords(uint32_t lsnVlf, uint32_t lsnBlock, uint32_t lsnSlot, int32_t count, int32_t force,
                                int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_SetLogTimePosition(const SYSTEMTIME* time, CSorbex* hSbx);
SBX_API int32_t Sbx_GetTailLogRecord(LOGREC_HDR* record, int32_t force, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_Flush(CSorbex* hSbx);
SBX_API int32_t Sbx_SkipBackedUpLog(int32_t startAtBackup, CSorbex* hSbx);

/* The auditing path. */
SBX_API int32_t Sbx_Audit_Attach(const char* databaseName, int32_t online, uint32_t count, const char* const* files,
                                 int32_t startAtBackup, int32_t* internal, int32_t* flag, int32_t* complete,
                                 CSorbex* hSbx);
SBX_API int32_t Sbx_Audit_GetNextLogRecord(LOGREC_HDR* record, int32_t force, int32_t* eof, int32_t* status,
                                           SYSTEMTIME* beginTime, CSorbex* hSbx);
SBX_API int32_t Sbx_Audit_DecodeData(LOGREC_HDR* record, int32_t status, CSorbex* hSbx);
SBX_API int32_t Sbx_Audit_DecodeData2(LOGREC_HDR* deleted, LOGREC_HDR* inserted, CSorbex* hSbx);
SBX_API int32_t Sbx_Audit_DecodeKey(LOGREC_HDR* record, int32_t status, CSorbex* hSbx);
SBX_API int32_t Sbx_Audit_GetInsDelPartner(LOGREC_HDR* record, LOGREC_HDR* partner, int32_t* flag, CSorbex* hSbx);

/* Row revisions. */
SBX_API int32_t Sbx_SetKey(const char16_t* key, CSorbex* hSbx);
SBX_API int32_t Sbx_ListRowRevs(const char16_t* tableName, int32_t objectId, int32_t flag, CSorbex* hSbx);
SBX_API int32_t Sbx_ListRowRevs2(LOGREC_HDR* record, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextRevision(LSN* lsn, int32_t* opcode, XactId* xactId, SYSTEMTIME* time, int32_t* eof,
                                    CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextTransRevision(LOGREC_HDR* record, int32_t* eof, CSorbex* hSbx);
SBX_API int32_t Sbx_GetNextRevData(const char16_t** name, const char** value, int32_t* eof, CSorbex* hSbx);

/* Scripts, salvage, extraction and analysis. */
SBX_API int32_t Sbx_Rollback(int32_t merge, int32_t stopOnError, int32_t blobs, int32_t identity, const char* scriptFile,
                             int32_t* written, CSorbex* hSbx);
SBX_API int32_t Sbx_RollbackTrans(const XactId* xactId, const char* scriptFile, CSorbex* hSbx);
SBX_API int32_t Sbx_RollbackOperation(LOGREC_HDR* record, const char* scriptFile, CSorbex* hSbx);
SBX_API int32_t Sbx_RollbackRow(uint32_t lsnVlf, uint32_t lsnBlock, uint32_t lsnSlot, const char* scriptFile,
                                CSorbex* hSbx);
SBX_API int32_t Sbx_Rollforward(uint32_t fromVlf, uint32_t fromBlock, uint32_t fromSlot, uint32_t toVlf,
                                uint32_t toBlock, uint32_t toSlot, int32_t stopOnError, int32_t blobs,
                                const char* scriptFile, int32_t identity, int32_t updatesAllowed,
                                int32_t createUnknownTables, int32_t* written, CSorbex* hSbx);
SBX_API int32_t Sbx_SalvageTableData(const SYSTEMTIME* time, uint32_t lsnVlf, uint32_t lsnBlock, uint32_t lsnSlot,
                                     const char16_t* tableName, int32_t objectId, int32_t dropFlag,
                                     const char* scriptFile, const char* backupFiles, int32_t stopOnError,
                                     int32_t blobs, int32_t* expectedRows, int32_t* rowsWritten, CSorbex* hSbx);
SBX_API int32_t Sbx_SalvageTableDataFromDataSet(const char16_t* tableName, int32_t objectId, const char* dataSetFiles,
                                                const char* scriptFile, int32_t stopOnError, int32_t blobs,
                                                int32_t* expectedRows, int32_t* rowsWritten, CSorbex* hSbx);
SBX_API int32_t Sbx_GetDroppedId(const SYSTEMTIME* time, const char16_t* tableName, int32_t* objectId, int32_t* value,
                                 CSorbex* hSbx);
/* Writes the schema file of the attached database (keepExisting: 1 leaves
 * an existing file). */
SBX_API int32_t Sbx_ExtractRemote(const char* fileName, int32_t keepExisting, CSorbex* hSbx);
SBX_API int32_t Sbx_ExtractToSql(const char* server, const char* database, const char* login, const char* password,
                                 const char* baseName, int32_t withDetails, int32_t append, int32_t stopOnError,
                                 int32_t reconstructUpdates, int32_t skipAborted, int32_t* count, CSorbex* hSbx);
SBX_API int32_t Sbx_StartScript(int32_t transaction, CSorbex* hSbx);
SBX_API int32_t Sbx_EndScript(CSorbex* hSbx);
SBX_API int32_t Sbx_RunCmd(const char16_t* statement, CSorbex* hSbx);
SBX_API int32_t Sbx_LoadAnalysis(SBX_ANALYSIS* analysis, CSorbex* hSbx);
SBX_API int32_t Sbx_isTableValid(int32_t value, CSorbex* hSbx);

/* Connecting and attaching. Sbx_Connect opens the handle's connections to
 * the server (after detaching and disconnecting what it held);
 * Sbx_DictionaryConnect reads a schema file instead. Sbx_AttachVirtualLog
 * attaches a database's online log (online 1), its log backups, or both;
 * *complete is 0 when the attached range has gaps or lacks the online log,
 * and the gaps are then the error text. */
SBX_API int32_t Sbx_Connect(const char* server, const char* login, const char* password, CSorbex* hSbx);
SBX_API int32_t Sbx_DictionaryConnect(const char* schemaFile, CSorbex* hSbx);
SBX_API void Sbx_Disconnect(CSorbex* hSbx);
SBX_API int32_t Sbx_AttachVirtualLog(const char* database, int32_t online, int32_t startAtBackup, uint32_t count,
                                     const char* const* backupFiles, int32_t* internalValue, int32_t* flag,
                                     int32_t* complete, CSorbex* hSbx);
SBX_API void Sbx_DetachLog(CSorbex* hSbx);
/* A copy of the 136-byte log summary. */
SBX_API int32_t Sbx_GetLogSummary(LOG_SUMMARY* summary, CSorbex* hSbx);

#endif /* SORBEX_SORBEX_H */
