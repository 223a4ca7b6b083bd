// The Open Data Services interface of the stand-in's extended-procedure
// host: the calls an extended-procedure library makes on the procedure
// handle it is given (parameters, messages, result rows, done), with the
// type codes and flags of SQL Server 7.0 and 2000. A library links the
// host's "opends" library for these calls, as it links opends60.dll under
// SQL Server.
//
// A library may export two entries of its own beside its procedures:
// XP_ATTACH_ENTRY, called once when the host loads the library (a false
// result refuses the load), and XP_DETACH_ENTRY, called once before the
// host unloads it. They stand for the process attach and detach of the
// library's entry point.
#ifndef VANTREL_XPODS_H
#define VANTREL_XPODS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SRV_PROC SRV_PROC;

typedef int32_t DBINT;
typedef int16_t DBSMALLINT;
typedef uint16_t DBUSMALLINT;
typedef uint8_t DBTINYINT;
typedef char DBCHAR;
typedef int SRVRETCODE;
typedef SRVRETCODE (*XP_PROC)(SRV_PROC* srvproc);
typedef uint32_t (*XP_VERSION_PROC)(void);
typedef int (*XP_ATTACH_PROC)(void);
typedef void (*XP_DETACH_PROC)(void);

#define XP_VERSION_ENTRY "__GetXpVersion"
#define XP_ATTACH_ENTRY "__XpAttach"
#define XP_DETACH_ENTRY "__XpDetach"
#define ODS_VERSION 0x07000000u

#define XP_SUCCEED 1
#define XP_FAIL 0
#define SRV_NULLTERM (-1)

/* Parameter and column type codes. */
#define SRVINTN 0x26
#define SRVINT4 0x38
#define SRVBIGVARBINARY 0xA5
#define SRVBIGVARCHAR 0xA7
#define SRVNVARCHAR 0xE7

/* srv_sendmsg message types. */
#define SRV_MSG_INFO 1
#define SRV_MSG_ERROR 2

/* srv_senddone status bits. */
#define SRV_DONE_FINAL 0x0000
#define SRV_DONE_MORE 0x0001
#define SRV_DONE_ERROR 0x0002
#define SRV_DONE_COUNT 0x0010

/* The number of parameters of the call, -1 when there are none. */
int srv_rpcparams(SRV_PROC* srvproc);
/* Parameter n (from 1): its type, its maximum and actual byte lengths and
   its null flag; with a data pointer, also copies the actual bytes there.
   Each output may be null. XP_SUCCEED, or XP_FAIL for a bad number. */
int srv_paraminfo(SRV_PROC* srvproc, int n, uint8_t* type, uint32_t* maxLength, uint32_t* actualLength, uint8_t* data,
                  int* isNull);
/* The bytes of parameter n, null for a null value or a bad number. */
void* srv_paramdata(SRV_PROC* srvproc, int n);
/* Byte length of parameter n, -1 for a bad number. */
int srv_paramlen(SRV_PROC* srvproc, int n);
/* A message to the caller. SRV_NULLTERM as a length takes the text up to
   its NUL. */
int srv_sendmsg(SRV_PROC* srvproc, int type, DBINT number, DBTINYINT severity, DBTINYINT state,
                const DBCHAR* procedureName, int procedureNameLength, DBUSMALLINT line, const DBCHAR* text,
                int textLength);
/* Describes result column colNumber (from 1, in order) with its name,
   type and maximum length; each srv_sendrow sends the srcLength bytes at
   srcData (see srv_setcollen). Returns the column number, 0 on error. */
int srv_describe(SRV_PROC* srvproc, int colNumber, const DBCHAR* name, int nameLength, DBINT destType, DBINT destLength,
                 DBINT srcType, DBINT srcLength, void* srcData);
/* The byte length of the column's next values; 0 with a null data pointer
   is a null value. */
int srv_setcollen(SRV_PROC* srvproc, int colNumber, int length);
int srv_setcoldata(SRV_PROC* srvproc, int colNumber, void* data);
/* Sends one row of the described columns. */
int srv_sendrow(SRV_PROC* srvproc);
/* Ends a result (and the described columns). */
int srv_senddone(SRV_PROC* srvproc, DBUSMALLINT status, DBUSMALLINT command, DBINT count);

#ifdef __cplusplus
}
#endif

#endif
