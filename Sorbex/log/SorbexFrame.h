// The frame that every export of libsorbex.so stands on: the process-wide
// settings, the last error text, the diagnostic log and the exception guard.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "CvException.h"
#include "CvTypes.h"
#include "ExceptionReport.h"
#include "Logger.h"
#include "log/StatusCallback.h"

// Settings set at load and by Sbx_Initialize. Written without a lock:
// Sbx_Initialize runs once, before any handle is used.
struct SorbexSettings {
    std::string maker;           // "CORVANE" from the collection task
    std::string product;         // "VANTREL" from the collection task
    int32_t mode = 0;
    int32_t diagnostic = 0;      // nonzero: DiagPrint writes to the diagnostic log
    std::string fileVersion;     // of the library's own version record
    std::string productVersion;
    HINSTANCE module = nullptr;  // the library's own image
};
extern SorbexSettings g_SorbexSettings;

// Second logger, separate from `logger`: only DiagPrint writes to it.
extern Logger TheDiagLogger;

// Load of the library: reads its version record, empties the two words,
// keeps the module and, with trackExceptions, turns exception tracking on.
void SorbexProcessAttach(HINSTANCE module, bool trackExceptions);

// The last error text of the calling thread: what Sbx_GetErrorTxt returns.
// Each handle is used on one thread at a time, so a failure on one
// database's thread never replaces the text another thread reads back.
void SbxSetLastErrorMsg(const char* text);
std::string SbxGetLastErrorMsg();
// Logs through `logger`; at severity 5 or more the text (with its line end)
// also becomes the calling thread's last error text.
void SbxLog(uint32_t severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
// SbxLog of a text that is no format: what SbxLog(severity, "%s", text)
// does, without formatting it (a warning made once and given again).
void SbxLogText(uint32_t severity, const char* text);

// One line to the diagnostic log when the diagnostic switch is set; a line
// end is added when the text lacks one. 1, or 0 when formatting failed.
int DiagPrint(int level, const char* format, ...);

// The directory of the diagnostic log: VANTREL_LOG_DIR, else the log
// directory of the local machine root.
std::string SorbexLogDirectory();
// Creates the diagnostic log file exclusively (mode 0600) in the log
// directory under the name of the local time and opens it at threshold 0.
bool OpenDiagnosticLog();

// What the frame does to the status state after a body that returned.
enum class StatusBookkeeping { None, Reset, EndOperation };
// What a caught exception leaves as the last error text: "Unexpected Error: "
// and the export's name, or the exception report itself.
enum class GuardText { ExportName, Report };

// What reached the guard: a structured exception that the thread's
// translator turned into CvWin32Exception (its message is the report, and
// the translator attempted the dump), or a C++ exception.
enum class CaughtException { Translated, Cpp };

// The guard's report of an exception caught in an export: for a C++
// exception the exception report (with its dump attempt) is made here and
// the exception's message follows it. The report is logged at severity 10
// through `logger`; then the calling thread's last error text is set.
void ReportExportException(const char* exportName, CaughtException caught, const char* message, GuardText text);
void ApplyStatusBookkeeping(StatusBookkeeping bookkeeping);
// An export refused before its work began ("Log is not attached."): sets
// the last error text and keeps the status counters and the cancel flag as
// they are, whatever the export's bookkeeping.
void RefuseNotAttached();
// Whether the export running on this thread was refused so; cleared by
// ClearExportRefusal at the start of each export.
bool ExportRefused();
void ClearExportRefusal();

// Runs the body of an export under the exception guard. Processor
// exceptions raised in the body arrive as CvWin32Exception through the
// thread's translator, installed here when the thread has none. After an
// exception the status state stays as the body left it.
template <class Result, class Body>
Result RunExport(const char* exportName, Result failure, StatusBookkeeping bookkeeping, GuardText text, Body&& body) {
    std::optional<StructuredExceptionTranslator> translator;
    if (GetStructuredExceptionTranslator() != CvException_trans_func) translator.emplace();
    try {
        ClearExportRefusal();
        Result result = body();
        if (!ExportRefused()) ApplyStatusBookkeeping(bookkeeping);
        return result;
    } catch (const CvWin32Exception& e) {
        ReportExportException(exportName, CaughtException::Translated, e.GetMessage(), text);
    } catch (const CvException& e) {
        ReportExportException(exportName, CaughtException::Cpp, e.GetMessage(), text);
    } catch (const std::bad_alloc&) {
        ReportExportException(exportName, CaughtException::Cpp, "Out of memory", text);
    } catch (const std::exception& e) {
        ReportExportException(exportName, CaughtException::Cpp, e.what(), text);
    } catch (...) {
        ReportExportException(exportName, CaughtException::Cpp, "Unknown exception", text);
    }
    return failure;
}
