// The collection task's reports. A caller composes the text of the current
// report (LastErrorString()), then reports it as an error, a warning or
// information; the switches say where reports go. The text and the error
// code waiting for the next report are kept per thread, so a task's text
// never reaches another task's history row, log line or mail.
#pragma once

#include <string>

#include "CrString.h"
#include "CvTypes.h"
#include "TimeUtil.h"

// The calling thread's report text and pending Win32 error code (0: none).
CrString& LastErrorString();
DWORD& LastErrorCode();
// Empties the calling thread's text and code (each task starts clean).
void ClearLastError();

// Process-wide switches, set by the start-up code before any task runs.
extern int g_ReportToLog;       // 1: to the process Logger
extern int g_ReportToSysOut;    // 1: also printed
extern int g_ReportViaEmail;    // 1: errors also mailed
extern int g_ReportErrorsOnly;  // 1: quiet, warnings and information dropped

void ReportError();
void ReportWarning();
void ReportInfo();
const char* GetLastErrorString();

// "%04d-%02d-%02d %02d:%02d:%02d.%03d"; the text belongs to the calling
// thread and is overwritten by its next call.
const char* ReportTime(const SYSTEMTIME& time);
// "%x:%x:%x" (VLF number, block offset, slot), per thread as ReportTime.
const char* ReportLsn(DWORD vlf, DWORD block, WORD slot);

extern const char kUsageText[];
void Usage();
