#include "Logger.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include "DebugOutput.h"
#include "EventLog.h"
#include "CodePage.h"
#include "CvFormat.h"
#include "StringUtil.h"
#include "Win32Error.h"

namespace {

const LogSeverityInfo awEventType[] = {
    {EVENTLOG_INFORMATION_TYPE, 0x4FFF0001, "Trace"},          // 2
    {EVENTLOG_INFORMATION_TYPE, 0x4FFF0001, "Debug Info"},     // 3
    {EVENTLOG_WARNING_TYPE, 0x8FFF0002, "Debug Warning"},      // 4
    {EVENTLOG_ERROR_TYPE, 0xCFFF0003, "Debug Error"},          // 5
    {EVENTLOG_INFORMATION_TYPE, 0x4FFF0001, "Information"},    // 6
    {EVENTLOG_AUDIT_FAILURE, 0x4FFF0001, "Audit Failure"},     // 7
    {EVENTLOG_AUDIT_SUCCESS, 0x4FFF0001, "Audit Success"},     // 8
    {EVENTLOG_WARNING_TYPE, 0x8FFF0002, "Warning"},            // 9
    {EVENTLOG_ERROR_TYPE, 0xCFFF0003, "Error"},                // 10
};

// Set once the global logger has been destroyed; from then on its Log
// returns at once, so static destructors that still log touch nothing freed.
bool g_globalLoggerIsGone = false;

std::u16string Widen(const char* text) {
    if (!text) return std::u16string();
    return AnsiToUtf16(text, std::char_traits<char>::length(text));
}

// Whether the text reads the same in UTF-16 and back: seven-bit bytes
// under the UTF-8 ANSI code page (or no text, which is empty).
bool IsAsciiUnderUtf8(const char* text) {
    if (GetACP() != CP_UTF8) return false;
    if (text == nullptr) return true;
    for (; *text != '\0'; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return false;
    return true;
}

}  // namespace

// Constructed before every other static object of the program, so that
// their constructors may log.
Logger logger __attribute__((init_priority(101)));

const LogSeverityInfo& GetSeverityInfo(uint32_t severity) {
    if (severity < 2) severity = 2;
    if (severity > 10) severity = 10;
    return awEventType[severity - 2];
}

Logger::Logger()
    : m_eventSource(nullptr),
      m_eventLogThreshold(LogOff),
      m_logFile(nullptr),
      m_logFileThreshold(LogOff),
      m_stdoutThreshold(LogOff),
      m_stderrThreshold(LogOff),
      m_debugThreshold(LogDebugInfo),
      m_minimum(LogOff) {
    UpdateMinimum();
}

Logger::~Logger() {
    {
        MutexHolder hold(m_lock);
        if (m_logFile) {
            std::fclose(m_logFile);
            m_logFile = nullptr;
        }
        m_logFileThreshold = LogOff;
        if (m_eventSource) {
            Platform::EventLog::Deregister(m_eventSource);
            m_eventSource = nullptr;
        }
        m_eventLogThreshold = LogOff;
        m_lastMessage.clear();
    }
    if (this == &logger) g_globalLoggerIsGone = true;
}

void Logger::UpdateMinimum() {
    MutexHolder hold(m_lock);
    uint32_t minimum = LogOff;
    if (m_eventSource && m_eventLogThreshold < minimum) minimum = m_eventLogThreshold;
    if (m_logFile && m_logFileThreshold < minimum) minimum = m_logFileThreshold;
    if (m_stdoutThreshold < minimum) minimum = m_stdoutThreshold;
    if (m_stderrThreshold < minimum) minimum = m_stderrThreshold;
    if (m_debugThreshold < minimum) minimum = m_debugThreshold;
    m_minimum = minimum;
}

void Logger::WriteLogEntry(FILE* stream, const std::string& utf8Text, const char* severityName,
                           const SYSTEMTIME& now) {
    std::fprintf(stream, "%4d/%02d/%02d %02d:%02d:%02d.%03d - %s\n%s\n", now.wYear, now.wMonth, now.wDay, now.wHour,
                 now.wMinute, now.wSecond, now.wMilliseconds, severityName, utf8Text.c_str());
    std::fflush(stream);
}

void Logger::Log(uint32_t severity, const char16_t* text, const char* sourceFile, int line) {
    if (this == &logger && g_globalLoggerIsGone) return;
    if (severity < GetMinimum() && severity < LogDebugError) return;  // no output takes it, nor the last message
    std::u16string debugText = text ? text : u"";
    {
        MutexHolder hold(m_lock);
        const LogSeverityInfo& info = GetSeverityInfo(severity);
        std::u16string extended = debugText;
        if (extended.empty() || extended.back() != u'\n') extended.push_back(u'\n');
        if (sourceFile && *sourceFile) extended += CvFormat(u"(File \"%hs\", line %d)\n", sourceFile, line);
        if (severity >= LogDebugError) m_lastMessage = Utf16ToAnsi(extended);

        bool toEventLog = m_eventSource && severity >= m_eventLogThreshold;
        bool toFile = m_logFile && severity >= m_logFileThreshold;
        bool toStdout = severity >= m_stdoutThreshold;
        bool toStderr = severity >= m_stderrThreshold;
        // Every output takes the same UTF-8 text, converted once.
        std::string utf8;
        if (toEventLog || toFile || toStdout || toStderr)
            Utf16ToMultiByte(CP_UTF8, extended.data(), extended.size(), utf8);
        if (toEventLog) Platform::EventLog::Report(m_eventSource, info.eventType, 0, info.messageId, {utf8});
        if (toFile || toStdout || toStderr) {
            SYSTEMTIME now;
            GetSystemTime(&now);
            if (toFile) WriteLogEntry(m_logFile, utf8, info.name, now);
            if (toStdout) WriteLogEntry(stdout, utf8, info.name, now);
            if (toStderr) WriteLogEntry(stderr, utf8, info.name, now);
        }
    }

    if (severity >= m_debugThreshold) {
        std::u16string line16 = u"[CORVANE] ";
        if (severity == LogError) line16 += u"[ERROR]:      ";
        else if (severity == LogWarning) line16 += u"[WARNING]:    ";
        else line16 += u":             ";
        if (sourceFile && *sourceFile) line16 += Widen(sourceFile) + CvFormat(u"(%d) : ", line);
        line16 += debugText;
        if (debugText.empty() || debugText.back() != u'\n') line16.push_back(u'\n');
        std::string utf8;
        Utf16ToMultiByte(CP_UTF8, line16.data(), line16.size(), utf8);
        Platform::Debugger::OutputDebugString(utf8.c_str());
    }
}

void Logger::Log(uint32_t severity, const char* text, const char* sourceFile, int line) {
    if (this == &logger && g_globalLoggerIsGone) return;
    if (severity < GetMinimum() && severity < LogDebugError) return;  // no output takes it, nor the last message
    // A message no output takes only becomes the last message. ASCII text
    // under a UTF-8 ANSI code page comes back from UTF-16 as it went in, so
    // it is kept as it is: a caller that fails on every row of a log (a full
    // before-image cache) logs the same warning for each.
    if (severity < GetMinimum() && (sourceFile == nullptr || *sourceFile == '\0') && IsAsciiUnderUtf8(text)) {
        MutexHolder hold(m_lock);
        if (severity < m_minimum) {
            m_lastMessage.assign(text != nullptr ? text : "");
            if (m_lastMessage.empty() || m_lastMessage.back() != '\n') m_lastMessage.push_back('\n');
            return;
        }
    }
    Log(severity, Widen(text).c_str(), sourceFile, line);
}

void Logger::Log(uint32_t severity, const char16_t* text, DWORD error, const char* sourceFile, int line) {
    if (this == &logger && g_globalLoggerIsGone) return;
    if (severity < GetMinimum() && severity < LogDebugError) return;  // no output takes it, nor the last message
    std::u16string full = CvFormat(u"%s  (Error %lu: %s)", text ? text : u"", error, GetErrorWString(error).c_str());
    Log(severity, full.c_str(), sourceFile, line);
}

void Logger::Log(uint32_t severity, const char* text, DWORD error, const char* sourceFile, int line) {
    if (this == &logger && g_globalLoggerIsGone) return;
    if (severity < GetMinimum() && severity < LogDebugError) return;  // no output takes it, nor the last message
    Log(severity, Widen(text).c_str(), error, sourceFile, line);
}

void Logger::LogV(uint32_t severity, const char* format, va_list args) {
    if (this == &logger && g_globalLoggerIsGone) return;
    if (severity < GetMinimum() && severity < LogDebugError) return;  // no output takes it, nor the last message
    std::string text;
    StrFormatV(text, format, args);
    Log(severity, text.c_str(), nullptr, 0);
}

void Logger::LogV(uint32_t severity, const char16_t* format, va_list args) {
    if (this == &logger && g_globalLoggerIsGone) return;
    if (severity < GetMinimum() && severity < LogDebugError) return;  // no output takes it, nor the last message
    std::u16string text;
    StrFormatV(text, format, args);
    Log(severity, text.c_str(), nullptr, 0);
}

void Logger::LogV(uint32_t severity, DWORD error, const char* format, va_list args) {
    if (this == &logger && g_globalLoggerIsGone) return;
    if (severity < GetMinimum() && severity < LogDebugError) return;  // no output takes it, nor the last message
    std::string text;
    StrFormatV(text, format, args);
    Log(severity, text.c_str(), error, nullptr, 0);
}

void Logger::LogV(uint32_t severity, DWORD error, const char16_t* format, va_list args) {
    if (this == &logger && g_globalLoggerIsGone) return;
    if (severity < GetMinimum() && severity < LogDebugError) return;  // no output takes it, nor the last message
    std::u16string text;
    StrFormatV(text, format, args);
    Log(severity, text.c_str(), error, nullptr, 0);
}

// The new source is registered before the lock is taken, and the old one
// is swapped out under it: two threads opening at once each deregister what
// they replaced, so no source is lost. A failed open leaves the output
// closed.
bool Logger::OpenWindowsEventLog(const char16_t* server, const char16_t* source, uint32_t threshold) {
    std::string serverName = server ? Utf16ToAnsi(server, Utf16Length(server)) : std::string();
    std::string sourceName = source ? Utf16ToAnsi(source, Utf16Length(source)) : std::string();
    Platform::EventLog::Source* handle =
        Platform::EventLog::Register(server ? serverName.c_str() : nullptr, sourceName.c_str());
    int registerError = errno;
    Platform::EventLog::Source* replaced;
    {
        MutexHolder hold(m_lock);
        replaced = m_eventSource;
        m_eventSource = handle;
        m_eventLogThreshold = handle ? threshold : static_cast<uint32_t>(LogOff);
        UpdateMinimum();
    }
    if (replaced) Platform::EventLog::Deregister(replaced);
    if (!handle) {
        errno = registerError;
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool Logger::OpenWindowsEventLog(const char* server, const char* source, uint32_t threshold) {
    std::u16string wideServer = Widen(server);
    std::u16string wideSource = Widen(source);
    return OpenWindowsEventLog(server ? wideServer.c_str() : nullptr, wideSource.c_str(), threshold);
}

// Closed under the logger's own lock, so that a writer in the middle of an
// entry finishes before the output goes away.
void Logger::CloseWindowsEventLog() {
    MutexHolder hold(m_lock);
    if (!m_eventSource) return;
    m_eventLogThreshold = LogOff;
    Platform::EventLog::Deregister(m_eventSource);
    m_eventSource = nullptr;
    UpdateMinimum();
}

// As the event log: the new file is opened before the lock is taken and the
// old one swapped out under it, so concurrent opens leave exactly one file
// open. A writer holds the lock for a whole entry, so the replaced stream is
// no longer in use once the swap is done.
bool Logger::OpenLogFile(const char* path, uint32_t threshold) {
    FILE* file = path ? std::fopen(path, "a") : nullptr;
    int openError = errno;
    FILE* replaced;
    {
        MutexHolder hold(m_lock);
        replaced = m_logFile;
        m_logFile = file;
        m_logFileThreshold = file ? threshold : static_cast<uint32_t>(LogOff);
        // Recomputed so that CvDebug reaches a log file that takes severity 3.
        UpdateMinimum();
    }
    if (replaced) std::fclose(replaced);
    if (!file) {
        if (path) {
            errno = openError;
            SetLastErrorFromErrno();
        }
        return false;
    }
    return true;
}

void Logger::CloseLogFile() {
    MutexHolder hold(m_lock);
    if (!m_logFile) return;
    m_logFileThreshold = LogOff;
    std::fclose(m_logFile);
    m_logFile = nullptr;
    UpdateMinimum();
}

void Logger::SetStdoutThreshold(uint32_t threshold) {
    m_stdoutThreshold = threshold;
    UpdateMinimum();
}

void Logger::SetStderrThreshold(uint32_t threshold) {
    m_stderrThreshold = threshold;
    UpdateMinimum();
}

void Logger::SetDebugOutputThreshold(uint32_t threshold) {
    m_debugThreshold = threshold;
    UpdateMinimum();
}

void Logger::Close() {
    CloseWindowsEventLog();
    CloseLogFile();
    m_stdoutThreshold = LogOff;
    m_stderrThreshold = LogOff;
    m_debugThreshold = LogOff;
    m_minimum = LogOff;
}

void Logger::SysError(const char* text, DWORD error) { Log(LogError, text, error, nullptr, 0); }

void Logger::LogNetError(const char* text, DWORD error) { Log(LogError, text, error, nullptr, 0); }

std::string Logger::GetLastErrorMsg() {
    MutexHolder hold(m_lock);
    return m_lastMessage;
}

void Logger::SetLastErrorMsg(const char* text) {
    MutexHolder hold(m_lock);
    m_lastMessage = text ? text : "";
}

void Logger::RegisterSource(const char* source, int console) {
    OpenWindowsEventLog(static_cast<const char*>(nullptr), source, LogInformation);
    SetStdoutThreshold(console ? LogDebugInfo : LogOff);
}

#define CV_LOG_VARIADIC(name, severity, CharT)          \
    void name(const CharT* format, ...) {               \
        va_list args;                                   \
        va_start(args, format);                         \
        logger.LogV(severity, format, args);            \
        va_end(args);                                   \
    }

CV_LOG_VARIADIC(CvError, LogError, char)
CV_LOG_VARIADIC(CvError, LogError, char16_t)
CV_LOG_VARIADIC(CvWarning, LogWarning, char)
CV_LOG_VARIADIC(CvWarning, LogWarning, char16_t)
CV_LOG_VARIADIC(CvInfo, LogInformation, char)
CV_LOG_VARIADIC(CvInfo, LogInformation, char16_t)
#undef CV_LOG_VARIADIC

void CvSysError(DWORD error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logger.LogV(LogError, error, format, args);
    va_end(args);
}

void CvSysError(DWORD error, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    logger.LogV(LogError, error, format, args);
    va_end(args);
}

// Debug messages cost no formatting while no output takes severity 3.
void CvDebug(const char* format, ...) {
    if (logger.GetMinimum() > LogDebugInfo) return;
    va_list args;
    va_start(args, format);
    logger.LogV(LogDebugInfo, format, args);
    va_end(args);
}

void CvDebug(const char16_t* format, ...) {
    if (logger.GetMinimum() > LogDebugInfo) return;
    va_list args;
    va_start(args, format);
    logger.LogV(LogDebugInfo, format, args);
    va_end(args);
}

std::u16string GetErrorWString(DWORD code) {
    const char* text = nullptr;
    if (code >= NERR_BASE && code <= NERR_MAX) text = NetworkErrorText(code);
    if (!text) text = SystemErrorText(code);
    if (!text) return u"<<Error message not found.>>";
    std::u16string wide = Widen(text);
    while (!wide.empty() && (wide.back() == u' ' || wide.back() == u'\t' || wide.back() == u'\v' ||
                             wide.back() == u'\r' || wide.back() == u'\n'))
        wide.pop_back();
    return wide;
}

std::string GetErrorString(DWORD code) { return Utf16ToAnsi(GetErrorWString(code)); }

namespace {
bool MonotonicNanoseconds(int64_t& out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    out = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return true;
}
}  // namespace

DebugTimer::DebugTimer(const char* name) : m_name(name), m_started(false), m_startNanoseconds(0) {
    CvDebug("%s - Timer starting.", m_name);
    m_started = MonotonicNanoseconds(m_startNanoseconds);
}

DebugTimer::~DebugTimer() {
    int64_t end = 0;
    if (MonotonicNanoseconds(end) && m_started) {
        CvDebug("%s - Timer stopped: %.3f sec", m_name, static_cast<double>(end - m_startNanoseconds) / 1e9);
    } else {
        DWORD code = GetLastError();
        CvDebug("%s - Timer failed (Error %lu: %s)", m_name, code, GetErrorString(code).c_str());
    }
}
