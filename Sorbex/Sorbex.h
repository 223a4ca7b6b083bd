/* Public interface of libsorbex.so, the log reader. Every export is a plain
 * C function; those that take a handle take it as their last argument.
 * Failures return 0 or null and leave a text for Sbx_GetErrorTxt, which is
 * kept per thread. */
#ifndef SORBEX_SORBEX_H
#define SORBEX_SORBEX_H

#include <stdint.h>

#include "SorbexRecords.h"
#include "summary.h"

#define SBX_API extern "C" __attribute__((visibility("default")))

class CSorbex;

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
