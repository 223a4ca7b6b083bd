#include "log/SorbexFrame.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CodePage.h"
#include "CvFormat.h"
#include "RuntimeHelpers.h"
#include "Version.h"

// Built before the library's load step runs (SorbexExports.cpp), which fills them.
SorbexSettings g_SorbexSettings __attribute__((init_priority(103)));
Logger TheDiagLogger __attribute__((init_priority(103)));

namespace {

thread_local std::string t_lastError;

constexpr DWORD kCppExceptionCode = 0xE06D7363;

}  // namespace

void SorbexProcessAttach(HINSTANCE module, bool trackExceptions) {
    g_SorbexSettings.maker.clear();
    g_SorbexSettings.product.clear();
    g_SorbexSettings.fileVersion.clear();
    g_SorbexSettings.productVersion.clear();
    // The version record holds the library file's own version; the product
    // version is that of the product the library was built for. A module
    // without a record has neither.
    try {
        Corvane::Version version;
        version.FromModule(module);
        g_SorbexSettings.fileVersion = Utf16ToAnsi(version.ToString());
        g_SorbexSettings.productVersion = VANTREL_PRODUCT_VERSION;
    } catch (const CvException& e) {
        logger.Log(LogDebugWarning, e.GetMessage());
    }
    g_SorbexSettings.module = module;
    if (trackExceptions) InitExceptionTracking(module, kExceptionModeLog, true, nullptr);
}


void SbxSetLastErrorMsg(const char* text) { t_lastError = text ? text : ""; }

std::string SbxGetLastErrorMsg() { return t_lastError; }

void SbxLog(uint32_t severity, const char* format, ...) {
    // A message no output takes and that does not become the last error is
    // not formatted.
    if (severity < logger.GetMinimum() && severity < LogDebugError) return;
    va_list args;
    va_start(args, format);
    std::string text = CvVFormat(format, args);
    va_end(args);
    logger.Log(severity, text.c_str());
    if (severity >= LogDebugError) {
        if (text.empty() || text.back() != '\n') text.push_back('\n');
        t_lastError = std::move(text);
    }
}

void SbxLogText(uint32_t severity, const char* text) {
    if (severity < logger.GetMinimum() && severity < LogDebugError) return;
    if (text == nullptr) text = "";
    logger.Log(severity, text);
    if (severity >= LogDebugError) {
        t_lastError.assign(text);
        if (t_lastError.empty() || t_lastError.back() != '\n') t_lastError.push_back('\n');
    }
}

int DiagPrint(int level, const char* format, ...) {
    // Without the diagnostic log, or below its level, the text is not made.
    if (!g_SorbexSettings.diagnostic ||
        (static_cast<uint32_t>(level) < TheDiagLogger.GetMinimum() && static_cast<uint32_t>(level) < LogDebugError))
        return 1;
    std::string text;
    try {
        va_list args;
        va_start(args, format);
        try {
            text = CvVFormat(format ? format : "", args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
        if (text.empty() || text.back() != '\n') text.push_back('\n');
    } catch (...) {
        return 0;
    }
    TheDiagLogger.Log(static_cast<uint32_t>(level), text.c_str(), nullptr, 0);
    return 1;
}

std::string SorbexLogDirectory() { return MachineLogDirectory(); }

bool OpenDiagnosticLog() {
    std::string directory = SorbexLogDirectory();
    if (!MakePrivateDirectories(directory)) {
        SbxLog(LogDebugWarning, "Cannot create the log directory '%s'", directory.c_str());
        return false;
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::string path = directory + "/" +
                       CvFormat("sorbex_diag_%04d_%02d_%02d_%02d_%02d_%02d_%03d.log", now.wYear, now.wMonth, now.wDay,
                                now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    // A new file of our own, never one that someone placed there before:
    // an existing name or a link at that name is refused.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SbxLog(LogDebugWarning, "Cannot create the diagnostic log '%s' (errno %d)", path.c_str(), errno);
        return false;
    }
    // The logger opens by name; the descriptor's own link reopens exactly
    // the file made above, whatever happens to the name meanwhile.
    std::string own = CvFormat("/proc/self/fd/%d", fd);
    bool opened = TheDiagLogger.OpenLogFile(own.c_str(), 0);
    close(fd);
    return opened;
}

void ReportExportException(const char* exportName, CaughtException caught, const char* message, GuardText text) {
    std::string report;
    if (caught == CaughtException::Cpp) {
        // The code a structured-exception guard sees for a C++ exception;
        // there are no registers to report.
        EXCEPTION_RECORD record{};
        record.ExceptionCode = kCppExceptionCode;
        EXCEPTION_POINTERS pointers{&record, nullptr};
        CrString dumped;
        DumpException(dumped, kCppExceptionCode, &pointers);
        report = dumped.safe_c_str();
    }
    report += message ? message : "";
    logger.Log(LogError, report.c_str());
    if (report.empty() || report.back() != '\n') report.push_back('\n');
    if (text == GuardText::Report) {
        t_lastError = std::move(report);
    } else {
        t_lastError = std::string("Unexpected Error: ") + exportName;
    }
}

namespace {
thread_local bool t_exportRefused = false;
}

void RefuseNotAttached() {
    SbxSetLastErrorMsg("Log is not attached.");
    t_exportRefused = true;
}

bool ExportRefused() { return t_exportRefused; }
void ClearExportRefusal() { t_exportRefused = false; }

void ApplyStatusBookkeeping(StatusBookkeeping bookkeeping) {
    if (bookkeeping == StatusBookkeeping::Reset) g_StatusCallback.Reset();
    else if (bookkeeping == StatusBookkeeping::EndOperation) g_StatusCallback.EndOperation();
}
