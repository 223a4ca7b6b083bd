/*
 * Converts text between UTF-16 and the active code page into buffers of fixed size. The two
 * Convert functions do the work: a result that fits is copied whole, and a longer one is converted
 * again and cut at a character boundary by NarrowCut or WideCut. The wrappers below them measure
 * the source and return the length written. Once a buffer with room for one element is given, it
 * ends with a NUL whatever the outcome.
 */
#include "AcpConversion.h"

#include <cstring>
#include <string>

#include "CodePage.h"
#include "Logger.h"
#include "StringUtil.h"
#include "Win32Error.h"

namespace {

// A high unit followed by a low one is a single character, which the cuts below must not split.
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The longest prefix of `whole` (the narrow form of the source) that ends
// on a character boundary and holds at most `capacity` bytes.
size_t NarrowCut(const std::string& whole, const char16_t* source, unsigned sourceLength, size_t capacity) {
    if (whole.size() <= capacity) return whole.size();
    if (GetACP() == CP_UTF8) {
        // whole[n] is the first byte left out; while it is a continuation byte the cut steps back.
        // With "ab€" (61 62 E2 82 AC) and a capacity of 4, n goes from 4 to 2 and the euro sign is
        // dropped whole.
        size_t n = capacity;
        while (n > 0 && (static_cast<unsigned char>(whole[n]) & 0xC0) == 0x80) --n;
        return n;
    }
    // Other code pages are stateless: the text is the concatenation of its
    // characters' forms, so whole characters are counted until one does not
    // fit.
    size_t total = 0;
    unsigned i = 0;
    std::string piece;
    while (i < sourceLength) {
        unsigned units = (IsHighSurrogate(source[i]) && i + 1 < sourceLength && IsLowSurrogate(source[i + 1])) ? 2 : 1;
        // The size is tested before it is added, so total stays at the last character that fits:
        // two characters of 2 bytes with a capacity of 3 give 2.
        if (!Utf16ToMultiByte(CP_ACP, source + i, units, piece) || total + piece.size() > capacity) break;
        total += piece.size();
        i += units;
    }
    return total;
}

// Steps back one unit when the cut would part a surrogate pair: one letter and one pair with a
// capacity of 2 give 1.
size_t WideCut(const std::u16string& whole, size_t capacity) {
    if (whole.size() <= capacity) return whole.size();
    size_t n = capacity;
    if (n > 0 && IsHighSurrogate(whole[n - 1]) && IsLowSurrogate(whole[n])) --n;
    return n;
}

// Writes to buffer[0] unchecked, so callers must first have ruled out a null or zero-sized buffer.
template <typename Ch>
bool Fail(Ch* buffer, unsigned* outLength) {
    buffer[0] = 0;
    if (outLength) *outLength = 0;
    return false;
}

}  // namespace

// True only when the whole text fitted. False with a length above 0 means a shortened text is in
// the buffer. The length leaves out the NUL.
bool ConvertUtf16ToAcp(char* buffer, unsigned bufferSize, unsigned* outLength, const char16_t* source,
                       unsigned sourceLength) {
    if (!buffer || bufferSize == 0) {
        if (outLength) *outLength = 0;
        return false;
    }
    // Tested before the source pointer, so a null source with length 0 succeeds as an empty text.
    if (sourceLength == 0) {
        buffer[0] = '\0';
        if (outLength) *outLength = 0;
        return true;
    }
    std::string converted;
    if (!source || !Utf16ToMultiByte(CP_ACP, source, sourceLength, converted) || converted.empty()) {
        CvSysError(ERROR_INVALID_PARAMETER, "Error converted character data - unexpected error in WideCharToMultiByte().");
        return Fail(buffer, outLength);
    }
    const size_t capacity = bufferSize - 1;  // one element is kept for the NUL
    if (converted.size() <= capacity) {
        std::memcpy(buffer, converted.data(), converted.size());
        buffer[converted.size()] = '\0';
        if (outLength) *outLength = static_cast<unsigned>(converted.size());
        return true;
    }
    // Nothing is copied until both calls have succeeded, so an exception leaves no partial text
    // behind.
    try {
        std::string whole = StrEncode(source, sourceLength, CP_ACP);
        size_t n = NarrowCut(whole, source, sourceLength, capacity);
        std::memcpy(buffer, whole.data(), n);
        buffer[n] = '\0';
        if (outLength) *outLength = static_cast<unsigned>(n);
    } catch (const CvStringException& e) {
        CvError("Error converting character data - data isn't in the correct code page.\n%s", e.GetMessage());
        return Fail(buffer, outLength);
    }
    return false;
}

// Sizes and lengths count char16_t units on the wide side and bytes on the source side, hence the
// sizeof in the copies.
bool ConvertAcpToUtf16(char16_t* buffer, unsigned bufferSize, unsigned* outLength, const char* source,
                       unsigned sourceLength) {
    if (!buffer || bufferSize == 0) {
        if (outLength) *outLength = 0;
        return false;
    }
    if (sourceLength == 0) {
        buffer[0] = u'\0';
        if (outLength) *outLength = 0;
        return true;
    }
    std::u16string converted;
    if (!source || !MultiByteToUtf16(CP_ACP, source, sourceLength, converted) || converted.empty()) {
        CvSysError(ERROR_INVALID_PARAMETER, "Error importing character data - unexpected error in MultiByteToWideChar().");
        return Fail(buffer, outLength);
    }
    const size_t capacity = bufferSize - 1;
    if (converted.size() <= capacity) {
        std::memcpy(buffer, converted.data(), converted.size() * sizeof(char16_t));
        buffer[converted.size()] = u'\0';
        if (outLength) *outLength = static_cast<unsigned>(converted.size());
        return true;
    }
    try {
        std::u16string whole = StrDecode(source, sourceLength, CP_ACP);
        size_t n = WideCut(whole, capacity);
        std::memcpy(buffer, whole.data(), n * sizeof(char16_t));
        buffer[n] = u'\0';
        if (outLength) *outLength = static_cast<unsigned>(n);
    } catch (const CvStringException& e) {
        CvError("Error converting character data - data isn't in the correct code page.\n%s", e.GetMessage());
        return Fail(buffer, outLength);
    }
    return false;
}

// The success flag is dropped, so a shortened text returns its length just as a complete one does.
int WideCharToAcp(char* buffer, unsigned bufferSize, const char16_t* source) {
    unsigned outLength = 0;
    ConvertUtf16ToAcp(buffer, bufferSize, &outLength, source, static_cast<unsigned>(Utf16Length(source)));
    return static_cast<int>(outLength);
}

// A null source is measured as 0 and so gives an empty string.
int AcpToWideChar(char16_t* buffer, unsigned bufferSize, const char* source) {
    unsigned outLength = 0;
    ConvertAcpToUtf16(buffer, bufferSize, &outLength, source,
                      source ? static_cast<unsigned>(std::strlen(source)) : 0u);
    return static_cast<int>(outLength);
}

int WideCharToTChar(char* buffer, DWORD bufferSize, const char16_t* source) {
    if (!buffer || !source) return 0;
    return WideCharToAcp(buffer, bufferSize, source);
}

// A null source returns before the buffer is touched, whereas AcpToWideChar would empty it.
int TCharToWideChar(char16_t* buffer, DWORD bufferSize, const char* source) {
    if (!buffer || !source) return 0;
    return AcpToWideChar(buffer, bufferSize, source);
}
