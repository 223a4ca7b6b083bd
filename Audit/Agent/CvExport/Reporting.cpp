#include "Reporting.h"

#include <cstdio>
#include <mutex>

#include "ExportMail.h"
#include "Logger.h"

int g_ReportToLog = 1;
int g_ReportToSysOut = 1;
int g_ReportViaEmail = 0;
int g_ReportErrorsOnly = 0;

const char kUsageText[] =
    "\n\nCvExport command line help\n==============================\n\nCvExport is used to collect audit data from all "
    "of the audited databases on a database server and export it to an Vantrel Repository.\n\nCvExport\n\t-S "
    "<audited server name> \n\t-l <SQL login name> -p <SQL password> \n\t-i <intermediate file directory> \n\t-q  "
    "quiet, reports errors only \n\t-h or -? returns this command line help message \n\n\n";

namespace {

thread_local CrString t_lastErrorString;
thread_local DWORD t_lastErrorCode = 0;
thread_local char t_timeText[64];
thread_local char t_lsnText[64];

// One report's lines are printed whole, never interleaved with another's.
std::mutex g_printLock;

void Print(FILE* stream, const char* text) {
    std::lock_guard<std::mutex> hold(g_printLock);
    std::fputs(text, stream);
    std::fflush(stream);
}

void AppendPendingSystemError() {
    DWORD& code = LastErrorCode();
    if (code == 0) return;
    LastErrorString() += "System error: ";
    LastErrorString() += GetErrorString(code).c_str();
    code = 0;
}

}  // namespace

CrString& LastErrorString() { return t_lastErrorString; }
DWORD& LastErrorCode() { return t_lastErrorCode; }

void ClearLastError() {
    t_lastErrorString = "";
    t_lastErrorCode = 0;
}

const char* GetLastErrorString() { return LastErrorString().safe_c_str(); }

void ReportError() {
    AppendPendingSystemError();
    const char* text = GetLastErrorString();
    if (!*text) return;
    if (g_ReportToLog) logger.Log(LogError, text);
    if (g_ReportToSysOut) Print(stderr, text);
    if (g_ReportViaEmail) SendMail(text, nullptr, nullptr);
}

void ReportWarning() {
    AppendPendingSystemError();
    if (g_ReportErrorsOnly) {
        LastErrorString() = "";
        return;
    }
    const char* text = GetLastErrorString();
    if (!*text) return;
    if (g_ReportToLog) logger.Log(LogWarning, text);
    if (g_ReportToSysOut) Print(stderr, text);
}

void ReportInfo() {
    AppendPendingSystemError();
    if (!g_ReportErrorsOnly) {
        const char* text = GetLastErrorString();
        if (*text) {
            if (g_ReportToLog) logger.Log(LogInformation, text);
            if (g_ReportToSysOut) Print(stdout, text);
        }
    }
    ClearLastError();
}

const char* ReportTime(const SYSTEMTIME& time) {
    snprintf(t_timeText, sizeof t_timeText, "%04d-%02d-%02d %02d:%02d:%02d.%03d", time.wYear, time.wMonth, time.wDay,
             time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return t_timeText;
}

const char* ReportLsn(DWORD vlf, DWORD block, WORD slot) {
    snprintf(t_lsnText, sizeof t_lsnText, "%x:%x:%x", vlf, block, slot);
    return t_lsnText;
}

void Usage() { Print(stdout, kUsageText); }
