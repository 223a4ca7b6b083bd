#include "StringUtil.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <new>

#include "CodePage.h"
#include "CrString.h"
#include "CvFormat.h"
#include "Logger.h"

// A failed check logs and throws CvAssertException; the text is the check
// as written, so that the log names the broken precondition.
#define STR_CHECK(expr, text) ((expr) ? (void)0 : CvAssertFailed(text, __FILE__, __LINE__))

namespace {

template <typename Ch>
size_t Length(const Ch* text) {
    return std::char_traits<Ch>::length(text);
}

// Allocation failures of a work buffer are reported as the library's own
// out-of-memory exception, naming this file.
template <typename Ch>
std::unique_ptr<Ch[]> AllocWorkBuffer(size_t elements) {
    try {
        return std::make_unique_for_overwrite<Ch[]>(elements);
    } catch (const std::bad_alloc&) {
        throw CvOutOfMemoryException(__FILE__, __LINE__);
    }
}

// ----------------------------------------------------------- prefix, suffix

template <typename Ch>
bool StartsWithChar(const Ch* szString, Ch c) {
    STR_CHECK(szString != nullptr, "szString != NULL");
    return c != 0 && szString[0] == c;
}

template <typename Ch>
bool StartsWithText(const Ch* szString, const Ch* szPrefix) {
    STR_CHECK(szString != nullptr, "szString != NULL");
    STR_CHECK(szPrefix != nullptr, "szPrefix != NULL");
    // Stops at the first difference, so a shorter string (whose NUL differs
    // from the prefix) is never read beyond its end.
    for (; *szPrefix; ++szPrefix, ++szString) {
        if (*szString != *szPrefix) return false;
    }
    return true;
}

template <typename Ch>
bool EndsWithChar(const Ch* szString, Ch c) {
    STR_CHECK(szString != nullptr, "szString != NULL");
    size_t n = Length(szString);
    return n > 0 && szString[n - 1] == c;
}

template <typename Ch>
bool EndsWithText(const Ch* szString, const Ch* szSuffix) {
    STR_CHECK(szString != nullptr, "szString != NULL");
    STR_CHECK(szSuffix != nullptr, "szSuffix != NULL");
    size_t n = Length(szString);
    size_t m = Length(szSuffix);
    return n >= m && std::char_traits<Ch>::compare(szString + n - m, szSuffix, m) == 0;
}

template <typename S>
bool StartsWithString(const S& text, const S& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

template <typename S>
bool EndsWithString(const S& text, const S& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ------------------------------------------------------- copies and appends

template <typename Ch>
bool CopyText(Ch* pBuf, unsigned cchBuf, const Ch* szSource) {
    STR_CHECK(pBuf != nullptr, "pBuf != NULL");
    STR_CHECK(cchBuf > 0, "cchBuf > 0");
    STR_CHECK(szSource != nullptr, "szSource != NULL");
    // Reads the source no further than the buffer can hold, plus the one
    // element that tells whether it ended there.
    unsigned i = 0;
    for (; i < cchBuf - 1 && szSource[i]; ++i) pBuf[i] = szSource[i];
    pBuf[i] = 0;
    return szSource[i] == 0;
}

template <typename Ch>
bool CopyCounted(Ch* pBuf, unsigned cchBuf, const Ch* pSource, unsigned cchSource) {
    STR_CHECK(pBuf != nullptr, "pBuf != NULL");
    STR_CHECK(cchBuf > 0, "cchBuf > 0");
    STR_CHECK(pSource != nullptr, "pSource != NULL");
    if (cchSource < cchBuf) {
        std::memmove(pBuf, pSource, cchSource * sizeof(Ch));
        pBuf[cchSource] = 0;
        return true;
    }
    std::memmove(pBuf, pSource, (cchBuf - 1) * sizeof(Ch));
    pBuf[cchBuf - 1] = 0;
    return false;
}

// Moves pBuf to the NUL of the text already in the buffer and leaves in
// cchBuf the elements that remain from there; the NUL must lie within the
// buffer.
template <typename Ch>
void SkipExistingText(Ch*& pBuf, unsigned& cchBuf) {
    while (*pBuf) {
        ++pBuf;
        --cchBuf;
        STR_CHECK(cchBuf > 0, "cchBuf--");
    }
}

template <typename Ch>
bool AddText(Ch* pBuf, unsigned cchBuf, const Ch* szSource) {
    STR_CHECK(pBuf != nullptr, "pBuf != NULL");
    STR_CHECK(cchBuf > 0, "cchBuf > 0");
    STR_CHECK(szSource != nullptr, "szSource != NULL");
    SkipExistingText(pBuf, cchBuf);
    return CopyText(pBuf, cchBuf, szSource);
}

template <typename Ch>
bool AddCounted(Ch* pBuf, unsigned cchBuf, const Ch* pSource, unsigned cchSource) {
    STR_CHECK(pBuf != nullptr, "pBuf != NULL");
    STR_CHECK(cchBuf > 0, "cchBuf > 0");
    SkipExistingText(pBuf, cchBuf);
    return CopyCounted(pBuf, cchBuf, pSource, cchSource);
}

// ---------------------------------------------------------------- formatting

template <typename Ch>
bool FormatIntoBuffer(Ch* pBuf, unsigned cchBuf, const Ch* szFormat, va_list args) {
    STR_CHECK(pBuf != nullptr, "pBuf != NULL");
    STR_CHECK(cchBuf > 0, "cchBuf > 0");
    STR_CHECK(szFormat != nullptr, "szFormat != NULL");
    int n = CvVsnprintf(pBuf, cchBuf, szFormat, args);
    if (n < 0 || static_cast<unsigned>(n) == cchBuf) {
        pBuf[cchBuf - 1] = 0;
        return false;
    }
    return true;
}

constexpr size_t kFirstFormatSize = 2048;
constexpr size_t kMaxFormatSize = 1048576;

template <typename S>
bool FormatIntoString(S& strResult, const typename S::value_type* szFormat, va_list args) {
    using Ch = typename S::value_type;
    STR_CHECK(szFormat != nullptr, "szFormat != NULL");
    for (size_t size = kFirstFormatSize;; size *= 8) {
        std::unique_ptr<Ch[]> work = AllocWorkBuffer<Ch>(size);
        va_list attempt;
        va_copy(attempt, args);
        int n = CvVsnprintf(work.get(), size, szFormat, attempt);
        va_end(attempt);
        if (n >= 0) {
            strResult.assign(work.get(), static_cast<size_t>(n));
            return true;
        }
        if (size >= kMaxFormatSize) {
            logger.Log(LogWarning, "StrFormat(): formatted string is over 1MB in size.", __FILE__, __LINE__);
            strResult.assign(work.get(), size);
            return false;
        }
    }
}

// ------------------------------------------------------------------ trimming

template <typename Ch>
bool InSet(Ch c, const Ch* set, size_t setLength) {
    for (size_t i = 0; i < setLength; ++i) {
        if (set[i] == c) return true;
    }
    return false;
}

template <typename Ch>
void CheckTrimBuffer(const Ch* szBuf, unsigned cchBuf) {
    STR_CHECK(szBuf != nullptr, "szBuf != NULL");
    STR_CHECK(cchBuf > 0, "cchBuf > 0");
    STR_CHECK(StrLength(szBuf, cchBuf) < cchBuf, "StrLength(szBuf, cchBuf) < cchBuf");
}

// Writes the NUL behind the last character that is not trimmed.
template <typename Ch, typename IsTrimmed>
void TrimBufferEnd(Ch* szBuf, unsigned cchBuf, IsTrimmed isTrimmed) {
    Ch* pEnd = szBuf;
    for (Ch* p = szBuf; *p; ++p) {
        if (!isTrimmed(*p)) pEnd = p + 1;
    }
    STR_CHECK(size_t(pEnd - szBuf) < cchBuf, "size_t(pEnd - szBuf) < cchBuf");
    *pEnd = 0;
}

// Skips the leading trimmed characters, finds the end of the rest, moves the
// rest to the start of the buffer and terminates it.
template <typename Ch, typename IsTrimmed>
void TrimBuffer(Ch* szBuf, unsigned cchBuf, IsTrimmed isTrimmed) {
    Ch* pStart = szBuf;
    while (*pStart && isTrimmed(*pStart)) ++pStart;
    Ch* pEnd = pStart;
    for (Ch* p = pStart; *p; ++p) {
        if (!isTrimmed(*p)) pEnd = p + 1;
    }
    if (pStart != szBuf) {
        size_t kept = size_t(pEnd - pStart);
        std::memmove(szBuf, pStart, kept * sizeof(Ch));
        pEnd = szBuf + kept;
    }
    STR_CHECK(size_t(pEnd - szBuf) < cchBuf, "size_t(pEnd - szBuf) < cchBuf");
    *pEnd = 0;
}

template <typename Ch>
void TrimEndChar(Ch* szBuf, unsigned cchBuf, Ch ch) {
    CheckTrimBuffer(szBuf, cchBuf);
    TrimBufferEnd(szBuf, cchBuf, [ch](Ch c) { return c == ch; });
}

template <typename Ch>
void TrimEndSet(Ch* szBuf, unsigned cchBuf, const Ch* szCharsToTrim) {
    CheckTrimBuffer(szBuf, cchBuf);
    STR_CHECK(szCharsToTrim != nullptr, "szCharsToTrim != NULL");
    size_t setLength = Length(szCharsToTrim);
    TrimBufferEnd(szBuf, cchBuf, [=](Ch c) { return InSet(c, szCharsToTrim, setLength); });
}

template <typename Ch>
void TrimChar(Ch* szBuf, unsigned cchBuf, Ch ch) {
    CheckTrimBuffer(szBuf, cchBuf);
    TrimBuffer(szBuf, cchBuf, [ch](Ch c) { return c == ch; });
}

template <typename Ch>
void TrimSet(Ch* szBuf, unsigned cchBuf, const Ch* szCharsToTrim) {
    CheckTrimBuffer(szBuf, cchBuf);
    STR_CHECK(szCharsToTrim != nullptr, "szCharsToTrim != NULL");
    size_t setLength = Length(szCharsToTrim);
    TrimBuffer(szBuf, cchBuf, [=](Ch c) { return InSet(c, szCharsToTrim, setLength); });
}

// The string forms take a character or a NUL-terminated set, as the
// string's own find-first-not-of and find-last-not-of do.
template <typename S, typename What>
void TrimStringEnd(S& text, What what) {
    size_t last = text.find_last_not_of(what);
    if (last == S::npos) text.clear();
    else text.erase(last + 1);
}

template <typename S, typename What>
void TrimStringBoth(S& text, What what) {
    size_t first = text.find_first_not_of(what);
    if (first == S::npos) {
        text.clear();
        return;
    }
    text.erase(text.find_last_not_of(what) + 1);
    text.erase(0, first);
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char16_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

template <typename S>
S TrimSpaceLeft(S text) {
    size_t first = 0;
    while (first < text.size() && IsSpace(text[first])) ++first;
    text.erase(0, first);
    return text;
}

template <typename S>
S TrimSpaceRight(S text) {
    size_t end = text.size();
    while (end > 0 && IsSpace(text[end - 1])) --end;
    text.erase(end);
    return text;
}

// --------------------------------------------------- splitting and replacing

template <typename S>
std::vector<S> Split(const S& text, const S& separator) {
    std::vector<S> items;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t found = text.find(separator, pos);
        if (found == S::npos) {
            items.push_back(text.substr(pos));
            break;
        }
        items.push_back(text.substr(pos, found - pos));
        pos = found + (separator.empty() ? 1 : separator.size());
    }
    return items;
}

template <typename S>
S Replace(const S& text, const S& what, const S& with) {
    S result = text;
    // An empty search text would match at every position without the search
    // ever moving on; there is nothing to replace.
    if (what.empty()) return result;
    size_t pos = result.find(what);
    while (pos != S::npos) {
        result.replace(pos, what.size(), with);
        pos = result.find(what, pos + with.size());
    }
    return result;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ------------------------------------------------------ code-page conversion

std::string StrEncode(const char16_t* text, unsigned length, unsigned codePage) {
    std::string result;
    if (length == 0) return result;
    bool converted;
    try {
        converted = Utf16ToMultiByte(codePage, text, length, result);
    } catch (const std::bad_alloc&) {
        throw CvOutOfMemoryException(__FILE__, __LINE__);
    }
    if (!converted || result.empty()) throw CvStringException("Failed to convert wide string to multi-byte string.");
    return result;
}

std::string StrEncode(std::u16string text, unsigned codePage) {
    return StrEncode(text.data(), static_cast<unsigned>(text.size()), codePage);
}

std::u16string StrDecode(const char* text, unsigned length, unsigned codePage) {
    std::u16string result;
    if (length == 0) return result;
    bool converted;
    try {
        converted = MultiByteToUtf16(codePage, text, length, result);
    } catch (const std::bad_alloc&) {
        throw CvOutOfMemoryException(__FILE__, __LINE__);
    }
    if (!converted || result.empty()) throw CvStringException("Failed to convert 8-bit string to wide string.");
    return result;
}

std::u16string StrDecode(const std::string& text, unsigned codePage) {
    return StrDecode(text.data(), static_cast<unsigned>(text.size()), codePage);
}

std::string WideStringToTString(const char16_t* text) {
    return StrEncode(text, static_cast<unsigned>(Utf16Length(text)), CP_ACP);
}

std::string WideStringToTString(const char16_t* text, unsigned length) { return StrEncode(text, length, CP_ACP); }

std::string WideStringToTString(const std::u16string& text) {
    return StrEncode(text.data(), static_cast<unsigned>(text.size()), CP_ACP);
}

std::u16string TStringToWideString(const char* text) {
    return StrDecode(text, text ? static_cast<unsigned>(std::strlen(text)) : 0u, CP_ACP);
}

std::u16string TStringToWideString(const char* text, unsigned length) { return StrDecode(text, length, CP_ACP); }

std::u16string TStringToWideString(const std::string& text) {
    return StrDecode(text.data(), static_cast<unsigned>(text.size()), CP_ACP);
}

// --------------------------------------------------------- prefix and suffix

bool StrStartsWith(const char* szString, char c) { return StartsWithChar(szString, c); }
bool StrStartsWith(const std::string& text, char c) { return !text.empty() && text.front() == c; }
bool StrStartsWith(const char* szString, const char* szPrefix) { return StartsWithText(szString, szPrefix); }
bool StrStartsWith(const std::string& text, const std::string& prefix) { return StartsWithString(text, prefix); }
bool StrEndsWith(const char* szString, char c) { return EndsWithChar(szString, c); }
bool StrEndsWith(const std::string& text, char c) { return !text.empty() && text.back() == c; }
bool StrEndsWith(const char* szString, const char* szSuffix) { return EndsWithText(szString, szSuffix); }
bool StrEndsWith(const std::string& text, const std::string& suffix) { return EndsWithString(text, suffix); }

bool StrStartsWith(const char16_t* szString, char16_t c) { return StartsWithChar(szString, c); }
bool StrStartsWith(const std::u16string& text, char16_t c) { return !text.empty() && text.front() == c; }
bool StrStartsWith(const char16_t* szString, const char16_t* szPrefix) { return StartsWithText(szString, szPrefix); }
bool StrStartsWith(const std::u16string& text, const std::u16string& prefix) {
    return StartsWithString(text, prefix);
}
bool StrEndsWith(const char16_t* szString, char16_t c) { return EndsWithChar(szString, c); }
bool StrEndsWith(const std::u16string& text, char16_t c) { return !text.empty() && text.back() == c; }
bool StrEndsWith(const char16_t* szString, const char16_t* szSuffix) { return EndsWithText(szString, szSuffix); }
bool StrEndsWith(const std::u16string& text, const std::u16string& suffix) { return EndsWithString(text, suffix); }

// ------------------------------------------------------------- version texts

int StrCompareVersions(const char* a, const char* b) {
    for (;;) {
        if (*a == '\0') return *b == '\0' ? 0 : -1;
        if (*b == '\0') return 1;
        bool digitA = IsAsciiDigit(*a);
        bool digitB = IsAsciiDigit(*b);
        if (digitA && digitB) {
            char* endA = nullptr;
            char* endB = nullptr;
            unsigned long numberA = std::strtoul(a, &endA, 10);
            unsigned long numberB = std::strtoul(b, &endB, 10);
            if (numberA < numberB) return -1;
            if (numberA > numberB) return 1;
            // Behind an equal number the separator is passed over unread,
            // unless the text ended with the number.
            a = endA;
            b = endB;
            if (*a) ++a;
            if (*b) ++b;
            continue;
        }
        if (digitA) return static_cast<signed char>(*b) <= '0' ? 1 : -1;
        if (digitB) return static_cast<signed char>(*a) >= '0' ? 1 : -1;
        signed char ca = static_cast<signed char>(*a);
        signed char cb = static_cast<signed char>(*b);
        if (ca < cb) return -1;
        if (ca > cb) return 1;
        // Equal code units: moving on by one unit keeps a multibyte character's
        // bytes in step on both sides and never passes a terminator.
        ++a;
        ++b;
    }
}

// ---------------------------------------------------- copies, appends, format

bool StrCopy(char* pBuf, unsigned cchBuf, const char* szSource) { return CopyText(pBuf, cchBuf, szSource); }
bool StrCopy(char* pBuf, unsigned cchBuf, const char* pSource, unsigned cchSource) {
    return CopyCounted(pBuf, cchBuf, pSource, cchSource);
}
bool StrCopy(char* pBuf, unsigned cchBuf, const std::string& source) {
    STR_CHECK(pBuf != nullptr, "pBuf != NULL");
    STR_CHECK(cchBuf > 0, "cchBuf > 0");
    return CopyCounted(pBuf, cchBuf, source.data(), static_cast<unsigned>(source.size()));
}
bool StrAdd(char* pBuf, unsigned cchBuf, const char* szSource) { return AddText(pBuf, cchBuf, szSource); }
bool StrAdd(char* pBuf, unsigned cchBuf, const std::string& source) {
    return AddCounted(pBuf, cchBuf, source.data(), static_cast<unsigned>(source.size()));
}

bool StrCopy(char16_t* pBuf, unsigned cchBuf, const char16_t* szSource) { return CopyText(pBuf, cchBuf, szSource); }
bool StrCopy(char16_t* pBuf, unsigned cchBuf, const char16_t* pSource, unsigned cchSource) {
    return CopyCounted(pBuf, cchBuf, pSource, cchSource);
}
bool StrCopy(char16_t* pBuf, unsigned cchBuf, const std::u16string& source) {
    STR_CHECK(pBuf != nullptr, "pBuf != NULL");
    STR_CHECK(cchBuf > 0, "cchBuf > 0");
    return CopyCounted(pBuf, cchBuf, source.data(), static_cast<unsigned>(source.size()));
}
bool StrAdd(char16_t* pBuf, unsigned cchBuf, const char16_t* szSource) { return AddText(pBuf, cchBuf, szSource); }
bool StrAdd(char16_t* pBuf, unsigned cchBuf, const std::u16string& source) {
    return AddCounted(pBuf, cchBuf, source.data(), static_cast<unsigned>(source.size()));
}

bool StrFormat(char* pBuf, unsigned cchBuf, const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    bool result;
    try {
        result = StrFormatV(pBuf, cchBuf, szFormat, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

bool StrFormat(std::string& strResult, const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    bool result;
    try {
        result = StrFormatV(strResult, szFormat, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

bool StrFormatV(char* pBuf, unsigned cchBuf, const char* szFormat, va_list args) {
    return FormatIntoBuffer(pBuf, cchBuf, szFormat, args);
}

bool StrFormatV(std::string& strResult, const char* szFormat, va_list args) {
    return FormatIntoString(strResult, szFormat, args);
}

bool StrFormat(char16_t* pBuf, unsigned cchBuf, const char16_t* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    bool result;
    try {
        result = StrFormatV(pBuf, cchBuf, szFormat, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

bool StrFormat(std::u16string& strResult, const char16_t* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    bool result;
    try {
        result = StrFormatV(strResult, szFormat, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

bool StrFormatV(char16_t* pBuf, unsigned cchBuf, const char16_t* szFormat, va_list args) {
    return FormatIntoBuffer(pBuf, cchBuf, szFormat, args);
}

bool StrFormatV(std::u16string& strResult, const char16_t* szFormat, va_list args) {
    return FormatIntoString(strResult, szFormat, args);
}

unsigned StrLength(const char* szBuf, unsigned cchBuf) {
    unsigned n = 0;
    while (n < cchBuf && szBuf[n]) ++n;
    return n;
}

unsigned StrLength(const char16_t* szBuf, unsigned cchBuf) {
    unsigned n = 0;
    while (n < cchBuf && szBuf[n]) ++n;
    return n;
}

// ------------------------------------------------------------------ trimming

void StrTrimEnd(char* szBuf, unsigned cchBuf, char ch) { TrimEndChar(szBuf, cchBuf, ch); }
void StrTrimEnd(char* szBuf, unsigned cchBuf, const char* szCharsToTrim) { TrimEndSet(szBuf, cchBuf, szCharsToTrim); }
void StrTrimEnd(std::string& text, char ch) { TrimStringEnd(text, ch); }
void StrTrimEnd(std::string& text, const char* szCharsToTrim) {
    STR_CHECK(szCharsToTrim != nullptr, "szCharsToTrim != NULL");
    TrimStringEnd(text, szCharsToTrim);
}
void StrTrim(char* szBuf, unsigned cchBuf, char ch) { TrimChar(szBuf, cchBuf, ch); }
void StrTrim(char* szBuf, unsigned cchBuf, const char* szCharsToTrim) { TrimSet(szBuf, cchBuf, szCharsToTrim); }
void StrTrim(std::string& text, char ch) { TrimStringBoth(text, ch); }
void StrTrim(std::string& text, const char* szCharsToTrim) {
    STR_CHECK(szCharsToTrim != nullptr, "szCharsToTrim != NULL");
    TrimStringBoth(text, szCharsToTrim);
}

void StrTrimEnd(char16_t* szBuf, unsigned cchBuf, char16_t ch) { TrimEndChar(szBuf, cchBuf, ch); }
void StrTrimEnd(char16_t* szBuf, unsigned cchBuf, const char16_t* szCharsToTrim) {
    TrimEndSet(szBuf, cchBuf, szCharsToTrim);
}
void StrTrimEnd(std::u16string& text, char16_t ch) { TrimStringEnd(text, ch); }
void StrTrimEnd(std::u16string& text, const char16_t* szCharsToTrim) {
    STR_CHECK(szCharsToTrim != nullptr, "szCharsToTrim != NULL");
    TrimStringEnd(text, szCharsToTrim);
}
void StrTrim(char16_t* szBuf, unsigned cchBuf, char16_t ch) { TrimChar(szBuf, cchBuf, ch); }
void StrTrim(char16_t* szBuf, unsigned cchBuf, const char16_t* szCharsToTrim) {
    TrimSet(szBuf, cchBuf, szCharsToTrim);
}
void StrTrim(std::u16string& text, char16_t ch) { TrimStringBoth(text, ch); }
void StrTrim(std::u16string& text, const char16_t* szCharsToTrim) {
    STR_CHECK(szCharsToTrim != nullptr, "szCharsToTrim != NULL");
    TrimStringBoth(text, szCharsToTrim);
}

std::string TrimLeft(std::string text) { return TrimSpaceLeft(std::move(text)); }
std::string TrimRight(std::string text) { return TrimSpaceRight(std::move(text)); }
std::string TrimString(std::string text) { return TrimLeft(TrimRight(std::move(text))); }
std::u16string TrimLeft(std::u16string text) { return TrimSpaceLeft(std::move(text)); }
std::u16string TrimRight(std::u16string text) { return TrimSpaceRight(std::move(text)); }
std::u16string TrimString(std::u16string text) { return TrimLeft(TrimRight(std::move(text))); }

// --------------------------------------------------- splitting and replacing

std::vector<std::string> ParseString(std::string text, std::string separator) { return Split(text, separator); }
std::vector<std::u16string> ParseString(std::u16string text, std::u16string separator) {
    return Split(text, separator);
}

std::string ReplaceString(const std::string& text, const std::string& what, const std::string& with) {
    return Replace(text, what, with);
}
std::u16string ReplaceString(const std::u16string& text, const std::u16string& what, const std::u16string& with) {
    return Replace(text, what, with);
}

// --------------------------------------------------------------- hexadecimal

void ConvertBytesToHex(char* pHex, unsigned cchHex, const void* pData, unsigned cbData) {
    static const char kDigits[] = "0123456789abcdef";
    STR_CHECK(pHex != nullptr, "pHex != NULL");
    STR_CHECK(uint64_t(cchHex) >= 2 * uint64_t(cbData), "cchHex >= 2 * cbData");
    STR_CHECK(pData != nullptr, "pData != NULL");
    const unsigned char* bytes = static_cast<const unsigned char*>(pData);
    for (unsigned i = 0; i < cbData; ++i) {
        *pHex++ = kDigits[bytes[i] >> 4];
        *pHex++ = kDigits[bytes[i] & 0x0F];
    }
}

std::string ConvertBytesToHex(const void* pData, unsigned cbData) {
    if (cbData == 0) return std::string();
    unsigned cchHex = 2 * cbData;
    CrBuffer hex(static_cast<int>(cchHex));
    ConvertBytesToHex(reinterpret_cast<char*>(hex.Ptr()), cchHex, pData, cbData);
    return std::string(reinterpret_cast<const char*>(hex.Ptr()), cchHex);
}

std::string ConvertBytesToHex(const std::string& bytes) {
    return ConvertBytesToHex(bytes.data(), static_cast<unsigned>(bytes.size()));
}

void ConvertHexToBytes(void* pBuffer, unsigned cbBuffer, const char* pachHex, unsigned cchHex) {
    STR_CHECK(pBuffer != nullptr, "pBuffer != NULL");
    STR_CHECK(cbBuffer >= cchHex / 2, "cbBuffer >= cchHex / 2");
    STR_CHECK(pachHex != nullptr, "pachHex != NULL");
    STR_CHECK(cchHex % 2 == 0, "cchHex % 2 == 0");
    unsigned char* out = static_cast<unsigned char*>(pBuffer);
    for (unsigned i = 0; i < cchHex; i += 2) {
        int high = HexDigitValue(pachHex[i]);
        int low = HexDigitValue(pachHex[i + 1]);
        if (high < 0 || low < 0)
            throw CvAppException("Unable to convert hex value to bytes.  Non-hex character found in string.");
        *out++ = static_cast<unsigned char>((high << 4) | low);
    }
}

std::string ConvertHexToBytes(const char* pachHex, unsigned cchHex) {
    STR_CHECK(cchHex % 2 == 0, "cchHex % 2 == 0");
    if (cchHex == 0) return std::string();
    unsigned cbBuffer = cchHex / 2;
    CrBuffer bytes(static_cast<int>(cbBuffer));
    ConvertHexToBytes(bytes.Ptr(), cbBuffer, pachHex, cchHex);
    return std::string(reinterpret_cast<const char*>(bytes.Ptr()), cbBuffer);
}

std::string ConvertHexToBytes(const char* pachHex) {
    STR_CHECK(pachHex != nullptr, "pachHex != NULL");
    return ConvertHexToBytes(pachHex, static_cast<unsigned>(std::strlen(pachHex)));
}

std::string ConvertHexToBytes(const std::string& hex) {
    return ConvertHexToBytes(hex.data(), static_cast<unsigned>(hex.size()));
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// ------------------------------------------------------------------- integers

// strtoul with a 32-bit unsigned long, as the system's texts expect: the
// magnitude must fit in 32 bits (else ERANGE), and a leading minus negates
// it in 32-bit unsigned arithmetic. The C library's own strtoul is 64 bits
// wide here, so the sign is taken off before the magnitude is read.
namespace {

unsigned int StrToUInt32Raw(const char* text, const char** end, int base) {
    const char* p = text;
    *end = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // A second sign or a blank behind the sign is no number at all.
    if (*p == '+' || *p == '-' || std::isspace(static_cast<unsigned char>(*p))) return 0;
    char* stop = nullptr;
    errno = 0;
    unsigned long long magnitude = std::strtoull(p, &stop, base);
    if (stop == p) {
        // No digits; an invalid base keeps its EINVAL.
        return 0;
    }
    *end = stop;
    if (errno == ERANGE || magnitude > UINT32_MAX) {
        errno = ERANGE;
        return UINT32_MAX;
    }
    unsigned int value = static_cast<unsigned int>(magnitude);
    return negative ? 0u - value : value;
}

}  // namespace

unsigned int StrToUInt32(const std::string& text, int base) {
    errno = 0;
    const char* start = text.c_str();
    const char* end = start;
    unsigned int value = StrToUInt32Raw(start, &end, base);
    if (errno == ERANGE) throw CvAppException("Overflow error.");
    if (errno != 0 || text.empty() || size_t(end - start) != text.size())
        throw CvAppException(CvFormat("Can't parse value %s as an integer.", start));
    return value;
}

std::string EscapeControlCharacters(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    static const char kHex[] = "0123456789ABCDEF";
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
