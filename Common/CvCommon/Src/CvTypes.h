// Windows-width integer names and the few Win32 records that the common
// library and the programs above it pass around. Widths are fixed: DWORD is
// always 32 bits, never `long`.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef int32_t BOOL;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
typedef char16_t WCHAR;
typedef char CHAR;
typedef void* HANDLE;
typedef void* HINSTANCE;
typedef void* HMODULE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

// Win32 SYSTEMTIME: eight unsigned 16-bit fields, 16 bytes on disk and wire.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is 16 bytes");

static_assert(sizeof(DWORD) == 4 && sizeof(WORD) == 2 && sizeof(BYTE) == 1, "Win32 widths");
static_assert(sizeof(WCHAR) == 2, "wide text is UTF-16");

// Current UTC time as a SYSTEMTIME (GetSystemTime) and local time
// (GetLocalTime); the day of week is filled in.
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);

// The calling thread's last Win32 error code.
DWORD GetLastError();
void SetLastError(DWORD code);

// Identifier of the calling thread (GetCurrentThreadId): the kernel thread id.
// Asked of the kernel once per thread and kept; inline because every Mutex
// lock records it, several times for each change the log reader handles.
namespace CvThreadId {
// The calling thread's id once asked, 0 before (and again in a forked child).
extern constinit thread_local DWORD t_known;
DWORD AskKernel();
}  // namespace CvThreadId
inline DWORD GetCurrentThreadId() {
    const DWORD id = CvThreadId::t_known;
    return id != 0 ? id : CvThreadId::AskKernel();
}
