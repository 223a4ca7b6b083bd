/*
 * Formats a message, stores it as the current entry and passes that entry to the log. The Record
 * methods build the text first, then clear the old entry, fill in the new one with process id and
 * time, and call WriteEntry last, when the entry is complete. FormatEntry turns the fields into a
 * log line, and the Copy methods read them into a caller's buffer. Progress count and callback
 * live beside the entry and outlast it until StartProgress or Reset.
 */
#include "CErrorMsg.h"

#include <cstring>
#include <unistd.h>

#include "CKtLog.h"
#include "CvFormat.h"
#include "TextCut.h"
#include "Win32Error.h"

// Indexed by the Win32 service state, SERVICE_STOPPED (1) to SERVICE_PAUSED (7), with 0 added for
// a service that is not installed.
const char* const kServiceStateTexts[8] = {
    "Service is not installed",     "Service is stoppped",       "Service start is pending",
    "Service stop is pending",      "Service is running",        "Service continue is pending",
    "Service pause is pending",     "Service is paused",
};
const char kRegistryOpenFailedText[] = "Failed to open registry key on Server:\\\\%s\\\\ Key:\\\\%s\\\\.";
const char kConfigurationMissingText[] = "Could not find configuration information '%s' for server '%s' in the registry.";

namespace {

// The three tags are padded to 12 characters so that the texts line up; other severities get no
// tag.
const char* SeverityTag(Severity severity) {
    switch (severity) {
    case SeverityInformation: return "[INFO]    - ";
    case SeverityWarning: return "[WARNING] - ";
    case SeverityError: return "[ERROR]   - ";
    default: return "";
    }
}

std::string CutToLimit(std::string text, unsigned limit) {
    if (text.size() > limit)
        text.resize(AnsiCharacterPrefix(reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<unsigned>(text.size()), limit));
    return text;
}

}  // namespace

CErrorMsg::CErrorMsg(CKtLog& log) : m_log(log) {}

std::string CErrorMsg::SystemErrorText(uint32_t code) {
    // The scope operator is needed: without it the member would call itself.
    const char* text = ::SystemErrorText(code);
    // The system's message table holds at most 259 characters of a text.
    if (text) return CutToLimit(text, 259);
    return CvFormat("Error Code: %u (%x)", code, code);
}

// Leaves the severity and the progress fields alone; callers that want those changed set them
// themselves.
void CErrorMsg::ClearEntry() {
    m_combinedText.clear();
    m_systemText.clear();
    m_userText.clear();
    m_errorCode = 0;
    m_processId = 0;
    m_time = 0;
}

void CErrorMsg::RecordMessage(uint32_t errorCode, Severity severity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    RecordMessageV(errorCode, severity, format, args);
    va_end(args);
}

void CErrorMsg::RecordMessageV(uint32_t errorCode, Severity severity, const char* format, va_list args) {
    std::string text;
    if (format) {
        // One byte more than the text may hold, so that a cut can tell
        // whether the last character kept is whole.
        char buffer[kMaxUserText + 2] = {0};
        // The call gets 2048 of the buffer's 2049 bytes, so the last one stays zero even if no
        // terminator is written.
        int n = CvVsnprintf(buffer, kMaxUserText + 1, format, args);
        unsigned length = static_cast<unsigned>(strnlen(buffer, kMaxUserText + 1));
        // A length of 2048 means the text is too long. If its last two bytes form one double-byte
        // character, both go and 2046 remain.
        if (n < 0 || length > kMaxUserText)
            length = AnsiCharacterPrefix(reinterpret_cast<const unsigned char*>(buffer), length, kMaxUserText);
        text.assign(buffer, length);
    }
    // Must come after the formatting: an argument may point into the old user text, which
    // UserText() returns by reference.
    ClearEntry();
    m_errorCode = errorCode;
    m_severity = severity;
    m_userText = std::move(text);
    m_processId = static_cast<uint32_t>(getpid());
    m_time = time(nullptr);
    if (errorCode != 0) m_systemText = SystemErrorText(errorCode);
    m_log.WriteEntry(*this);
}

void CErrorMsg::RecordProgress(int32_t steps, const char* templateText, std::initializer_list<const char*> inserts) {
    m_progressCount += steps;
    std::string text = templateText ? CutToLimit(FormatInserts(templateText, inserts), kMaxUserText) : std::string();
    // With no text the current entry stays, so an earlier error is not wiped by a step that only
    // moves the count.
    if (!text.empty()) {
        ClearEntry();
        m_severity = SeverityInformation;
        m_userText = std::move(text);
        m_processId = static_cast<uint32_t>(getpid());
        m_time = time(nullptr);
        m_log.WriteEntry(*this);
    }
    if (m_callback) m_callback(m_callbackContext, static_cast<uint32_t>(m_progressCount));
}

std::string CErrorMsg::FormatEntry() const {
    std::string entry = std::to_string(m_processId) + "\t";
    char stamp[32] = {0};
    struct tm local;
    time_t when = m_time;
    // If the time can't be converted the stamp stays empty, but both tabs are still written and
    // the columns keep their places.
    if (localtime_r(&when, &local)) strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &local);
    entry += stamp;
    entry += "\t";
    entry += SeverityTag(m_severity);
    if (!m_userText.empty()) entry += m_userText + "\n";
    entry += m_systemText;
    return entry;
}

// Not const because it rebuilds m_combinedText on each call. A user text "a" without a system text
// gives "a" and a line feed.
std::string CErrorMsg::CombinedText() {
    m_combinedText.clear();
    if (!m_userText.empty()) m_combinedText = m_userText + "\n";
    m_combinedText += m_systemText;
    return m_combinedText;
}

uint32_t CErrorMsg::CopyUserText(char* buffer, uint32_t bufferSize) const {
    if (m_userText.empty()) return 0;
    return CopyAnsiTextCut(buffer, bufferSize, m_userText);
}

uint32_t CErrorMsg::CopyCombinedText(char* buffer, uint32_t bufferSize) {
    std::string text = CombinedText();
    if (text.empty()) return 0;
    return CopyAnsiTextCut(buffer, bufferSize, text);
}

void CErrorMsg::Reset() {
    ClearEntry();
    m_severity = SeverityNone;
    m_callback = nullptr;
    m_callbackContext = 0;
    m_progressCount = 0;
}

void CErrorMsg::StartProgress(ProgressCallback callback, uint32_t context) {
    ClearEntry();
    m_severity = SeverityNone;
    m_callback = callback;
    m_callbackContext = context;
    m_progressCount = 0;
}

// The template must not be null. Inserts are copied without being scanned again: "%1!s! of %2"
// with "3" and "7" gives "3 of 7".
std::string FormatInserts(const char* templateText, std::initializer_list<const char*> inserts) {
    std::string out;
    const char* p = templateText;
    while (*p) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        const char* start = p++;
        if (!*p) {
            out.push_back('%');
            break;
        }
        if (*p >= '1' && *p <= '9') {
            unsigned number = static_cast<unsigned>(*p++ - '0');
            // Takes two digits at most, so "%123" is insert 12 followed by the character 3.
            if (*p >= '0' && *p <= '9') number = number * 10 + static_cast<unsigned>(*p++ - '0');
            if (*p == '!') {
                const char* close = std::strchr(p + 1, '!');
                if (close) p = close + 1;
            }
            if (number <= inserts.size() && inserts.begin()[number - 1]) {
                out += inserts.begin()[number - 1];
            } else {
                // Copies from the percent sign on, including a type between '!' that was already
                // skipped.
                out.append(start, p);
            }
            continue;
        }
        char c = *p++;
        switch (c) {
        case '0': return out;
        case 'n': out += "\r\n"; break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        default: out.push_back(c);
        }
    }
    return out;
}
