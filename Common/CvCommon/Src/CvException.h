// The exception family of the newer code. Thread entries, exported
// functions and extended procedures catch CvException and turn it into a
// logged message or an error text for their caller.
#pragma once

#include <string>

#include "CvTypes.h"

class CvException {
public:
    virtual ~CvException() = default;
    virtual const char* GetMessage() const { return m_message.c_str(); }
    virtual CvException* Clone() const = 0;

    const char* GetFile() const { return m_file.c_str(); }
    int GetLine() const { return m_line; }

protected:
    CvException() : m_line(0) {}
    explicit CvException(const char* message) : m_message(message ? message : ""), m_line(0) {}
    CvException(const char* message, const char* file, int line)
        : m_message(message ? message : ""), m_file(file ? file : ""), m_line(line) {}
    CvException(const CvException&) = default;
    CvException& operator=(const CvException&) = default;

    std::string m_message;
    std::string m_file;
    int m_line;
};

class CvAppException : public CvException {
public:
    CvAppException() = default;
    explicit CvAppException(const char* message) : CvException(message) {}
    explicit CvAppException(const std::string& message) : CvException(message.c_str()) {}
    CvAppException(const char* message, const char* file, int line) : CvException(message, file, line) {}
    CvAppException(const CvAppException&) = default;
    CvException* Clone() const override { return new CvAppException(*this); }
};

class CvWin32Exception : public CvException {
public:
    CvWin32Exception() = default;
    explicit CvWin32Exception(const char* message) : CvException(message) {}
    CvWin32Exception(const char* message, const char* file, int line) : CvException(message, file, line) {}
    explicit CvWin32Exception(const CvAppException& app) : CvException(app) {}
    CvWin32Exception(const CvWin32Exception&) = default;
    CvException* Clone() const override { return new CvWin32Exception(*this); }
};

class CvAssertException : public CvException {
public:
    CvAssertException(const char* expression, const char* file, int line) : CvException(expression, file, line) {}
    CvAssertException(const CvAssertException&) = default;
    CvException* Clone() const override { return new CvAssertException(*this); }
};

class CvOutOfMemoryException : public CvException {
public:
    CvOutOfMemoryException(const char* file, int line) : CvException(nullptr, file, line) {}
    CvOutOfMemoryException(const CvOutOfMemoryException&) = default;
    const char* GetMessage() const override { return "Out of memory"; }
    CvException* Clone() const override { return new CvOutOfMemoryException(nullptr, 0); }
};

// Thrown by the code-page conversions of the string utilities.
class CvStringException : public CvException {
public:
    explicit CvStringException(const char* message) : CvException(message) {}
    CvStringException(const CvStringException&) = default;
    CvException* Clone() const override { return new CvStringException(*this); }
};

namespace Win32 {

class Exception : public CvException {
public:
    // Message: "<what>: <system text> (error #<code>)".
    Exception(DWORD code, const char* what);
    // An exception whose message is the given text as it stands.
    struct RawMessage {};
    Exception(DWORD code, RawMessage, const char* message);
    Exception(const Exception&) = default;
    CvException* Clone() const override { return new Exception(*this); }
    DWORD GetCode() const { return m_code; }

private:
    DWORD m_code;
};

[[noreturn]] void HandleError(const char* what);
[[noreturn]] void HandleError(const char* what, DWORD code);
[[noreturn]] void HandleError(const char* what, DWORD code, const char* detail);

}  // namespace Win32

// Logs "Assertion failed: <expression>" at severity 10 with the file and
// line, then throws CvAssertException. Active in every build.
[[noreturn]] void CvAssertFailed(const char* expression, const char* sourceFile, int line);

#define CV_ASSERT(expr) ((expr) ? (void)0 : CvAssertFailed(#expr, __FILE__, __LINE__))
