// Growable byte buffer and the narrow and wide strings built on it. None of
// these types is thread-safe; each object belongs to one thread at a time.
#pragma once

#include "CvTypes.h"

class CrBuffer {
public:
    class AllocError {};
    class InvalidLength {};

    explicit CrBuffer(int initialSize = 0);
    CrBuffer(const CrBuffer& other);
    CrBuffer& operator=(const CrBuffer& other);
    ~CrBuffer();

    BYTE* Ptr() const { return m_data; }
    int GetSize() const { return m_size; }
    int GetLength() const { return m_length; }

    // Grows to exactly n bytes (never shrinks, except that 0 frees).
    void SetSize(int n, bool keepData);
    void SetLength(int n);
    void FreeBuffer();
    BYTE* GetAppendPtr(int n);
    void AddLength(int n) { m_length += n; }
    void Memset(const void* p, int n);
    void Memcat(const void* p, int n);

protected:
    BYTE* m_data;   // null exactly when m_size is 0
    int m_size;     // allocated bytes
    int m_length;   // bytes in use
};

class CrWString;

class CrString : public CrBuffer {
public:
    class FormatError {
    public:
        explicit FormatError(const char* message);
        FormatError(const FormatError& other);
        FormatError& operator=(const FormatError&) = delete;
        ~FormatError();
        const char* GetMessage() const { return m_message ? m_message : ""; }

    private:
        char* m_message;
    };

    CrString() = default;
    CrString(const char* s);
    CrString(const char16_t* s);
    CrString(const CrWString& s);
    CrString(const CrString& s);
    CrString(const CrString& s, int start, int count);

    CrString& operator=(const CrString& s);
    CrString& operator=(const char* s);
    CrString& operator=(const char16_t* s);
    CrString& operator+=(const char* s);
    CrString& operator+=(const CrString& s);

    CrString& Format(const char* fmt, ...);
    CrString& AppendSysErr(unsigned long code);

    const char* c_str() const { return reinterpret_cast<const char*>(m_data); }
    // Never null: "" while the string has no buffer.
    const char* safe_c_str() const { return m_data ? c_str() : ""; }
    int GetLength() const { return m_length < 1 ? 0 : m_length - 1; }
    bool operator==(const CrString& other) const;
    bool operator!=(const CrString& other) const { return !(*this == other); }
    int Find(const char* sub) const;
};

class CrWString : public CrBuffer {
public:
    class FormatError {
    public:
        explicit FormatError(const char* message);
        FormatError(const FormatError& other);
        FormatError& operator=(const FormatError&) = delete;
        ~FormatError();
        const char* GetMessage() const { return m_message ? m_message : ""; }

    private:
        char* m_message;
    };

    CrWString() = default;
    CrWString(const char16_t* s);
    CrWString(const char* s);
    CrWString(const CrString& s);
    CrWString(const CrWString& s);
    CrWString(const CrWString& s, int start, int count);

    CrWString& operator=(const CrWString& s);
    CrWString& operator=(const char16_t* s);
    CrWString& operator=(const char* s);
    CrWString& operator+=(const char16_t* s);
    CrWString& operator+=(const CrWString& s);

    CrWString& Format(const char16_t* fmt, ...);

    const char16_t* wc_str() const { return reinterpret_cast<const char16_t*>(m_data); }
    const char16_t* safe_wc_str() const { return m_data ? wc_str() : u""; }
    int GetLength() const { return m_length < 1 ? 0 : (m_length - 1) / 2; }
    bool operator==(const CrWString& other) const;
    bool operator!=(const CrWString& other) const { return !(*this == other); }
    int Find(const char16_t* sub) const;
};

CrString operator+(const CrString& a, const CrString& b);
CrWString operator+(const CrWString& a, const CrWString& b);

CrString Before(const CrString& s, const char* sep);
CrWString Before(const CrWString& s, const char16_t* sep);
// The text behind the first occurrence of sep.
CrString After(const CrString& s, const char* sep);
CrWString After(const CrWString& s, const char16_t* sep);

// Converts n wide characters into at most dstSize bytes of the ANSI code
// page, cut on a character boundary, NUL-terminated when room is left.
// Returns true when the conversion produced output and nothing was cut.
bool CrWcharToChar(char* dst, int dstSize, const char16_t* src, int n);
// Converts n bytes of the ANSI code page into at most n wide characters.
bool CrCharToWchar(char16_t* dst, const char* src, int n);
char* AsciiToHex(char* dst, const unsigned char* src, int n);
