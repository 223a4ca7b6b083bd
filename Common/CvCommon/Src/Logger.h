// The process-wide Logger and the printf-style reporting functions. A
// message goes to up to five outputs, each with its own threshold: the event
// log, a UTF-8 log file, standard output, standard error and the debugger
// output. An output takes a message whose severity is at or above its
// threshold; 255 turns it off.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "CvTypes.h"
#include "Mutex.h"

enum LogSeverity : uint32_t {
    LogTrace = 2,
    LogDebugInfo = 3,
    LogDebugWarning = 4,
    LogDebugError = 5,
    LogInformation = 6,
    LogAuditFailure = 7,
    LogAuditSuccess = 8,
    LogWarning = 9,
    LogError = 10,
    LogOff = 255,
};

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

struct LogSeverityInfo {
    WORD eventType;
    DWORD messageId;
    const char* name;
};

// The row of a severity: below 2 the "Trace" row, above 10 the "Error" row.
const LogSeverityInfo& GetSeverityInfo(uint32_t severity);

namespace Platform {
namespace EventLog {
struct Source;
}
}  // namespace Platform

class Logger {
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void Log(uint32_t severity, const char16_t* text, const char* sourceFile = nullptr, int line = 0);
    void Log(uint32_t severity, const char* text, const char* sourceFile = nullptr, int line = 0);
    void Log(uint32_t severity, const char16_t* text, DWORD error, const char* sourceFile, int line);
    void Log(uint32_t severity, const char* text, DWORD error, const char* sourceFile, int line);
    void LogV(uint32_t severity, const char* format, va_list args);
    void LogV(uint32_t severity, const char16_t* format, va_list args);
    void LogV(uint32_t severity, DWORD error, const char* format, va_list args);
    void LogV(uint32_t severity, DWORD error, const char16_t* format, va_list args);

    bool OpenWindowsEventLog(const char16_t* server, const char16_t* source, uint32_t threshold);
    bool OpenWindowsEventLog(const char* server, const char* source, uint32_t threshold);
    void CloseWindowsEventLog();
    bool OpenLogFile(const char* path, uint32_t threshold);
    void CloseLogFile();

    void SetStdoutThreshold(uint32_t threshold);
    void SetStderrThreshold(uint32_t threshold);
    void SetDebugOutputThreshold(uint32_t threshold);
    uint32_t GetEventLogThreshold() const { return m_eventLogThreshold; }
    uint32_t GetLogFileThreshold() const { return m_logFileThreshold; }
    uint32_t GetStdoutThreshold() const { return m_stdoutThreshold; }
    uint32_t GetStderrThreshold() const { return m_stderrThreshold; }
    uint32_t GetDebugOutputThreshold() const { return m_debugThreshold; }
    uint32_t GetMinimum() const { return m_minimum; }
    bool IsEventLogOpen() const { return m_eventSource != nullptr; }
    bool IsLogFileOpen() const { return m_logFile != nullptr; }

    void Close();
    void SysError(const char* text, DWORD error);
    void LogNetError(const char* text, DWORD error);
    std::string GetLastErrorMsg();
    void SetLastErrorMsg(const char* text);

    // Opens the local event log for the source at threshold 6 and sets
    // standard output to 3 for a console program, else off.
    void RegisterSource(const char* source, int console);
    // Registers the event source with the message file; 1 when it was
    // registered (or was already), 0 after reporting why not.
    int RegisterNotelib(const char* messageFile, const char* source);

private:
    friend bool InitializeLogging(const char16_t* messageFile, const char16_t* source, bool console);
    bool RegisterNotelib(const char16_t* messageFile, const char16_t* source);
    void UpdateMinimum();
    void WriteLogEntry(FILE* stream, const std::string& utf8Text, const char* severityName, const SYSTEMTIME& now);

    Platform::EventLog::Source* m_eventSource;  // null while the event log is closed
    std::atomic<uint32_t> m_eventLogThreshold;
    FILE* m_logFile;                             // null while no file is open
    std::atomic<uint32_t> m_logFileThreshold;
    std::atomic<uint32_t> m_stdoutThreshold;
    std::atomic<uint32_t> m_stderrThreshold;
    std::atomic<uint32_t> m_debugThreshold;
    std::atomic<uint32_t> m_minimum;                        // lowest threshold, for CvDebug's quick test
    Mutex m_lock;                                // guards the outputs and m_lastMessage
    std::string m_lastMessage;                   // extended text of the last message of severity >= 5
};

// The process-wide Logger.
extern Logger logger;

void CvError(const char* format, ...);
void CvError(const char16_t* format, ...);
void CvSysError(DWORD error, const char* format, ...);
void CvSysError(DWORD error, const char16_t* format, ...);
void CvWarning(const char* format, ...);
void CvWarning(const char16_t* format, ...);
void CvInfo(const char* format, ...);
void CvInfo(const char16_t* format, ...);
void CvDebug(const char* format, ...);
void CvDebug(const char16_t* format, ...);

// Text of a Win32 error code without its trailing line end, or
// "<<Error message not found.>>".
std::u16string GetErrorWString(DWORD code);
std::string GetErrorString(DWORD code);

// Logs the time between its construction and its destruction at debug
// severity. Keeps the name pointer: the text must outlive the timer.
class DebugTimer {
public:
    explicit DebugTimer(const char* name);
    ~DebugTimer();
    DebugTimer(const DebugTimer&) = delete;
    DebugTimer& operator=(const DebugTimer&) = delete;

private:
    const char* m_name;
    bool m_started;
    int64_t m_startNanoseconds;
};
