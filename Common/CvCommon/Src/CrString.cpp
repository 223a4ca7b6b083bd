#include "CrString.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CodePage.h"
#include "CvFormat.h"
#include "Win32Error.h"

// ---------------------------------------------------------------- CrBuffer

CrBuffer::CrBuffer(int initialSize) : m_data(nullptr), m_size(0), m_length(0) {
    if (initialSize >= 1) SetSize(initialSize, false);
}

CrBuffer::CrBuffer(const CrBuffer& other) : m_data(nullptr), m_size(0), m_length(0) { *this = other; }

CrBuffer& CrBuffer::operator=(const CrBuffer& other) {
    if (this == &other) return *this;
    if (other.m_size == 0) {
        FreeBuffer();
        return *this;
    }
    // The whole allocated block is copied, not only the used part.
    Memset(other.m_data, other.m_size);
    m_length = other.m_length;
    return *this;
}

CrBuffer::~CrBuffer() { FreeBuffer(); }

void CrBuffer::SetSize(int n, bool keepData) {
    if (n < 0) throw InvalidLength();
    if (n == 0) {
        FreeBuffer();
        return;
    }
    if (n <= m_size) return;
    if (keepData) {
        BYTE* grown = static_cast<BYTE*>(std::realloc(m_data, static_cast<size_t>(n)));
        if (!grown) throw AllocError();
        m_data = grown;
        m_size = n;
        return;
    }
    FreeBuffer();
    BYTE* fresh = static_cast<BYTE*>(std::malloc(static_cast<size_t>(n)));
    if (!fresh) throw AllocError();
    m_data = fresh;
    m_size = n;
    m_length = 0;
}

void CrBuffer::SetLength(int n) {
    if (n < 0 || n > m_size) throw InvalidLength();
    m_length = n;
}

void CrBuffer::FreeBuffer() {
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_length = 0;
}

BYTE* CrBuffer::GetAppendPtr(int n) {
    SetSize(m_length + n, true);
    return m_data + m_length;
}

void CrBuffer::Memset(const void* p, int n) {
    SetSize(n, false);
    if (p && n >= 1) {
        std::memmove(m_data, p, static_cast<size_t>(n));
        m_length = n;
    } else {
        m_length = 0;
    }
}

void CrBuffer::Memcat(const void* p, int n) {
    if (!p || n <= 0) return;
    SetSize(m_length + n, true);
    std::memcpy(m_data + m_length, p, static_cast<size_t>(n));
    m_length += n;
}

// ------------------------------------------------------------- FormatError

namespace {
char* CopyMessage(const char* message) {
    if (!message) return nullptr;
    size_t n = std::strlen(message) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, message, n);
    return copy;
}

int TextBytes(size_t n) {
    if (n > static_cast<size_t>(0x7FFFFFFF) - 2) throw CrBuffer::AllocError();
    return static_cast<int>(n);
}
}  // namespace

CrString::FormatError::FormatError(const char* message) : m_message(CopyMessage(message)) {}
CrString::FormatError::FormatError(const FormatError& other) : m_message(CopyMessage(other.m_message)) {}
CrString::FormatError::~FormatError() { std::free(m_message); }
CrWString::FormatError::FormatError(const char* message) : m_message(CopyMessage(message)) {}
CrWString::FormatError::FormatError(const FormatError& other) : m_message(CopyMessage(other.m_message)) {}
CrWString::FormatError::~FormatError() { std::free(m_message); }

// ---------------------------------------------------------------- CrString

CrString::CrString(const char* s) { *this = s; }
CrString::CrString(const char16_t* s) { *this = s; }
CrString::CrString(const CrWString& s) {
    if (s.GetLength() > 0) *this = s.wc_str();
}
CrString::CrString(const CrString& s) : CrBuffer(s) {}

CrString::CrString(const CrString& s, int start, int count) {
    int length = s.GetLength();
    if (length == 0 || start < 0 || start > length) return;
    int n = length - start;
    if (count < n) n = count;
    if (n < 0) n = 0;
    SetSize(n + 1, false);
    std::memcpy(m_data, s.m_data + start, static_cast<size_t>(n));
    m_data[n] = 0;
    m_length = n + 1;
}

CrString& CrString::operator=(const CrString& s) {
    CrBuffer::operator=(s);
    return *this;
}

CrString& CrString::operator=(const char* s) {
    m_length = 0;
    if (!s || !*s) {
        if (m_data) m_data[0] = 0;
        return *this;
    }
    int n = TextBytes(std::strlen(s));
    if (m_data && s >= reinterpret_cast<const char*>(m_data) &&
        s < reinterpret_cast<const char*>(m_data) + m_size) {
        std::string copy(s);  // assigning a part of ourselves
        return *this = copy.c_str();
    }
    SetSize(n + 1, false);
    std::memcpy(m_data, s, static_cast<size_t>(n) + 1);
    m_length = n + 1;
    return *this;
}

CrString& CrString::operator=(const char16_t* s) {
    m_length = 0;
    if (!s || !*s) {
        if (m_data) m_data[0] = 0;
        return *this;
    }
    // Sized from the converter's output, so multibyte text is never cut.
    std::string narrow = Utf16ToAnsi(s, Utf16Length(s));
    int n = TextBytes(narrow.size());
    SetSize(n + 1, false);
    std::memcpy(m_data, narrow.c_str(), static_cast<size_t>(n) + 1);
    m_length = n + 1;
    return *this;
}

CrString& CrString::operator+=(const char* s) {
    if (!s || !*s) return *this;
    std::string copy(s);  // s may point into this string
    if (m_length > 0) m_length -= 1;
    Memcat(copy.c_str(), TextBytes(copy.size()) + 1);
    return *this;
}

CrString& CrString::operator+=(const CrString& s) {
    if (s.GetLength() < 1) return *this;
    return *this += s.c_str();
}

CrString operator+(const CrString& a, const CrString& b) {
    CrString result(a);
    result += b;
    return result;
}

CrString& CrString::Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text;
    try {
        text = CvVFormat(fmt, args);
    } catch (const std::bad_alloc&) {
        va_end(args);
        throw FormatError("Error writing to buffer. Not enough memory");
    }
    va_end(args);
    int n = TextBytes(text.size());
    SetSize(n + 1, false);
    std::memcpy(m_data, text.c_str(), static_cast<size_t>(n) + 1);
    m_length = n + 1;
    return *this;
}

CrString& CrString::AppendSysErr(unsigned long code) {
    const char* text = SystemErrorText(static_cast<DWORD>(code));
    if (!text) return *this;
    *this += "\nSystem Error:";
    *this += text;
    return *this;
}

bool CrString::operator==(const CrString& other) const {
    if (m_length != other.m_length) return false;
    return m_length == 0 || std::memcmp(m_data, other.m_data, static_cast<size_t>(m_length)) == 0;
}

int CrString::Find(const char* sub) const {
    if (GetLength() == 0 || !sub || !*sub) return -1;
    const char* hit = std::strstr(c_str(), sub);
    return hit ? static_cast<int>(hit - c_str()) : -1;
}

// --------------------------------------------------------------- CrWString

CrWString::CrWString(const char16_t* s) { *this = s; }
CrWString::CrWString(const char* s) { *this = s; }
CrWString::CrWString(const CrString& s) {
    if (s.GetLength() > 0) *this = s.c_str();
}
CrWString::CrWString(const CrWString& s) : CrBuffer(s) {}

CrWString::CrWString(const CrWString& s, int start, int count) {
    int length = s.GetLength();
    if (length == 0 || start < 0 || start > length) return;
    int n = length - start;
    if (count < n) n = count;
    if (n < 0) n = 0;
    SetSize((n + 1) * 2, false);
    std::memcpy(m_data, s.m_data + start * 2, static_cast<size_t>(n) * 2);
    reinterpret_cast<char16_t*>(m_data)[n] = 0;
    m_length = (n + 1) * 2;
}

CrWString& CrWString::operator=(const CrWString& s) {
    CrBuffer::operator=(s);
    return *this;
}

CrWString& CrWString::operator=(const char16_t* s) {
    m_length = 0;
    if (!s || !*s) {
        if (m_data && m_size >= 2) reinterpret_cast<char16_t*>(m_data)[0] = 0;
        return *this;
    }
    std::u16string copy(s);
    int n = TextBytes(copy.size() * 2) / 2;
    SetSize((n + 1) * 2, false);
    std::memcpy(m_data, copy.c_str(), (static_cast<size_t>(n) + 1) * 2);
    m_length = (n + 1) * 2;
    return *this;
}

CrWString& CrWString::operator=(const char* s) {
    m_length = 0;
    if (!s || !*s) {
        if (m_data && m_size >= 2) reinterpret_cast<char16_t*>(m_data)[0] = 0;
        return *this;
    }
    std::u16string wide = AnsiToUtf16(s, std::strlen(s));
    return *this = wide.c_str();
}

CrWString& CrWString::operator+=(const char16_t* s) {
    if (!s || !*s) return *this;
    std::u16string copy(s);
    if (m_length > 0) m_length -= 2;
    Memcat(copy.c_str(), TextBytes((copy.size() + 1) * 2));
    return *this;
}

CrWString& CrWString::operator+=(const CrWString& s) {
    if (s.GetLength() < 1) return *this;
    return *this += s.wc_str();
}

CrWString operator+(const CrWString& a, const CrWString& b) {
    CrWString result(a);
    result += b;
    return result;
}

CrWString& CrWString::Format(const char16_t* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::u16string text;
    try {
        text = CvVFormat(fmt, args);
    } catch (const std::bad_alloc&) {
        va_end(args);
        throw FormatError("Error writing to buffer. Not enough memory");
    }
    va_end(args);
    int n = TextBytes(text.size() * 2) / 2;
    SetSize((n + 1) * 2, false);
    std::memcpy(m_data, text.c_str(), (static_cast<size_t>(n) + 1) * 2);
    m_length = (n + 1) * 2;
    return *this;
}

bool CrWString::operator==(const CrWString& other) const {
    if (m_length != other.m_length) return false;
    return m_length == 0 || std::memcmp(m_data, other.m_data, static_cast<size_t>(m_length)) == 0;
}

int CrWString::Find(const char16_t* sub) const {
    if (GetLength() == 0 || !sub || !*sub) return -1;
    std::u16string_view hay(wc_str(), static_cast<size_t>(GetLength()));
    size_t hit = hay.find(sub);
    return hit == std::u16string_view::npos ? -1 : static_cast<int>(hit);
}

// ---------------------------------------------------------- free functions

CrString Before(const CrString& s, const char* sep) {
    int p = s.Find(sep);
    return p >= 0 ? CrString(s, 0, p) : CrString(s);
}

CrWString Before(const CrWString& s, const char16_t* sep) {
    int p = s.Find(sep);
    return p >= 0 ? CrWString(s, 0, p) : CrWString(s);
}

// The text that follows the whole separator.
CrString After(const CrString& s, const char* sep) {
    int p = s.Find(sep);
    if (p < 0) return CrString();
    int start = p + static_cast<int>(std::strlen(sep));
    return CrString(s, start, s.GetLength() - start);
}

CrWString After(const CrWString& s, const char16_t* sep) {
    int p = s.Find(sep);
    if (p < 0) return CrWString();
    int start = p + static_cast<int>(Utf16Length(sep));
    return CrWString(s, start, s.GetLength() - start);
}

bool CrWcharToChar(char* dst, int dstSize, const char16_t* src, int n) {
    if (!dst || dstSize <= 0 || !src || n <= 0) return false;
    std::string narrow = Utf16ToAnsi(src, static_cast<size_t>(n));
    size_t room = static_cast<size_t>(dstSize);
    size_t take = narrow.size() <= room ? narrow.size() : room;
    // Cut on a character boundary: never leave half a UTF-8 sequence.
    if (take < narrow.size() && GetACP() == CP_UTF8)
        while (take > 0 && (static_cast<unsigned char>(narrow[take]) & 0xC0) == 0x80) --take;
    std::memcpy(dst, narrow.data(), take);
    if (take < room) dst[take] = 0;
    return take > 0 && take == narrow.size();
}

bool CrCharToWchar(char16_t* dst, const char* src, int n) {
    if (!dst || !src || n <= 0) return false;
    std::u16string wide = AnsiToUtf16(src, static_cast<size_t>(n));
    size_t take = wide.size() <= static_cast<size_t>(n) ? wide.size() : static_cast<size_t>(n);
    std::memcpy(dst, wide.data(), take * 2);
    return take > 0;
}

char* AsciiToHex(char* dst, const unsigned char* src, int n) {
    static const char kDigits[] = "0123456789ABCDEF";
    char* p = dst;
    for (int i = 0; i < n; ++i) {
        *p++ = kDigits[src[i] >> 4];
        *p++ = kDigits[src[i] & 0x0F];
    }
    *p = 0;
    return p;
}
