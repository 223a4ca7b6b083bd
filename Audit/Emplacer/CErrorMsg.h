// The deployment library's message recorder: one current entry, the last
// message that any operation recorded, with its Win32 error code, the
// system's text of that code and a severity. Every record replaces the
// entry and goes to the deployment log at once. Not locked: the library is
// called by one thread at a time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>

class CKtLog;

enum Severity : uint32_t {
    SeverityNone = 0,
    SeverityInformation = 1,
    SeverityWarning = 2,
    SeverityError = 3,
    SeverityUntagged = 4,
};

// Called like the exports with the callback context and the progress count.
typedef void (*ProgressCallback)(uint32_t context, uint32_t progress);

// The user text holds at most this many characters.
constexpr unsigned kMaxUserText = 2047;

// Shared message texts.
extern const char* const kServiceStateTexts[8];
extern const char kRegistryOpenFailedText[];
extern const char kConfigurationMissingText[];

class CErrorMsg {
public:
    // Every record is written to `log`.
    explicit CErrorMsg(CKtLog& log);
    CErrorMsg(const CErrorMsg&) = delete;
    CErrorMsg& operator=(const CErrorMsg&) = delete;

    void RecordMessage(uint32_t errorCode, Severity severity, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void RecordMessageV(uint32_t errorCode, Severity severity, const char* format, va_list args);
    // Adds the steps to the progress count; a template that yields a text
    // (inserts %1, %2 ... taken in order) records it as information; then
    // the progress callback is called.
    void RecordProgress(int32_t steps, const char* templateText, std::initializer_list<const char*> inserts = {});

    // The system's text for a Win32 error code, or "Error Code: %u (%x)".
    static std::string SystemErrorText(uint32_t code);

    // The log text of the current entry.
    std::string FormatEntry() const;
    // The user text, a line feed, and the system text, as far as they are
    // not empty.
    std::string CombinedText();

    uint32_t ErrorCode() const { return m_errorCode; }
    const std::string& UserText() const { return m_userText; }
    const std::string& SystemText() const { return m_systemText; }
    Severity GetSeverity() const { return m_severity; }
    int32_t ProgressCount() const { return m_progressCount; }

    // The exports' reads of the entry: copies the text, cut on a character
    // boundary to what a buffer of bufferSize bytes holds with its NUL, and
    // returns the length copied; 0 with the buffer untouched when the text
    // is empty, the buffer null or its size 0.
    uint32_t CopyUserText(char* buffer, uint32_t bufferSize) const;
    uint32_t CopyCombinedText(char* buffer, uint32_t bufferSize);

    // Empties the current entry alone (a failure that the caller passes over).
    void ClearMessage() { ClearEntry(); }
    // Empties the entry, callback, context and progress count (the end of
    // an upgrade).
    void Reset();
    // Empties the entry, sets the callback and its context and zeroes the
    // progress count (the start of an agent upgrade).
    void StartProgress(ProgressCallback callback, uint32_t context);

private:
    void ClearEntry();

    CKtLog& m_log;
    std::string m_combinedText;
    std::string m_systemText;
    std::string m_userText;
    uint32_t m_errorCode = 0;
    uint32_t m_processId = 0;
    time_t m_time = 0;
    Severity m_severity = SeverityNone;
    ProgressCallback m_callback = nullptr;
    uint32_t m_callbackContext = 0;
    int32_t m_progressCount = 0;
};

// The system's message formatter for a template with inserts: %1 to %99
// (optionally followed by a printf type between '!', which is read as text)
// take the inserts in order, "%n" gives CR LF, "%t" a tab, "%r" a CR, "%0"
// ends the text, and "%" before any other character gives that character.
// An insert that is not given stays as it is written.
std::string FormatInserts(const char* templateText, std::initializer_list<const char*> inserts);
