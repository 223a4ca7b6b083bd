#include "CvException.h"

#include <string>

#include "CvFormat.h"
#include "Logger.h"

namespace Win32 {

Exception::Exception(DWORD code, const char* what) : m_code(code) {
    m_message = CvFormat("%hs: %ls (error #%lu)", what ? what : "", GetErrorWString(code).c_str(), code);
}

Exception::Exception(DWORD code, RawMessage, const char* message) : CvException(message), m_code(code) {}

void HandleError(const char* what) { HandleError(what, GetLastError()); }

void HandleError(const char* what, DWORD code) {
    CvDebug("Win32 error %lu (%s) in %s", code, GetErrorString(code).c_str(), what ? what : "");
    throw Exception(code, Exception::RawMessage{}, GetErrorString(code).c_str());
}

void HandleError(const char* what, DWORD code, const char* detail) {
    if (!detail) HandleError(what, code);
    CvDebug("%hs: Win32 error %lu (%ls) in %hs", detail, code, GetErrorWString(code).c_str(), what ? what : "");
    std::string sentence = "The following error occurred while attempting to ";
    sentence += detail;
    throw Exception(code, sentence.c_str());
}

}  // namespace Win32

void CvAssertFailed(const char* expression, const char* sourceFile, int line) {
    std::string text = "Assertion failed: ";
    text += expression ? expression : "";
    logger.Log(LogError, text.c_str(), sourceFile, line);
    throw CvAssertException(expression, sourceFile, line);
}
