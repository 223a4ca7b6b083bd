// unixODBC's types (sqltypes.h) beside the Windows-width names of
// CvTypes.h. Left to itself sqltypes.h declares its own Windows names (WCHAR
// as unsigned short, ULONG as unsigned long, BOOL as a macro), which clash
// with ours; told that the Windows names exist, it skips them, and this
// header supplies the few of that group that sql.h and sqlext.h use. Include
// this header, never <sqltypes.h> directly, before <sql.h> or <sqlext.h>.
// SQLWCHAR is then our WCHAR: UTF-16 char16_t.
#pragma once

#include <cstddef>

#include "CvTypes.h"

#ifndef __SQLTYPES_H
#ifndef ALREADY_HAVE_WINDOWS_TYPE
#define ALREADY_HAVE_WINDOWS_TYPE
#endif
#ifndef FAR
#define FAR
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef SQL_API
#define SQL_API
#endif
typedef signed char SCHAR;
typedef SCHAR SQLSCHAR;
typedef unsigned char UCHAR;
typedef int32_t SDWORD;
typedef uint32_t UDWORD;
typedef int16_t SWORD;
typedef uint16_t UWORD;
typedef int16_t SSHORT;
typedef uint16_t USHORT;
typedef double SDOUBLE;
typedef double LDOUBLE;
typedef float SFLOAT;
typedef void* PTR;
typedef void* HWND;
typedef void* SQLHWND;
typedef int16_t RETCODE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD* LPDWORD;
#if __has_include(<sqltypes.h>)
#include <sqltypes.h>
#else
// Without the ODBC headers: the ODBC layout of the record the time helpers
// exchange with the database.
#define __SQLTYPES_H
typedef char16_t SQLWCHAR;
typedef struct tagTIMESTAMP_STRUCT {
    int16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t fraction;
} TIMESTAMP_STRUCT;
#endif
#endif

static_assert(sizeof(SQLWCHAR) == 2, "SQLWCHAR is a UTF-16 unit");
static_assert(sizeof(TIMESTAMP_STRUCT) == 16, "ODBC TIMESTAMP_STRUCT layout");
static_assert(offsetof(TIMESTAMP_STRUCT, fraction) == 12, "ODBC TIMESTAMP_STRUCT layout");
