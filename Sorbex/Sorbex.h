/* Public interface of libsorbex.so, the log reader. Every export is a plain
 * C function; those that take a handle take it as their last argument.
 * Failures return 0 or null and leave a text for Sbx_GetErrorTxt, which is
 * kept per thread. */
#ifndef SORBEX_SORBEX_H
#define SORBEX_SORBEX_H

#include <stdint.h>

#include "SorbexRecords.h"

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

#endif /* SORBEX_SORBEX_H */
