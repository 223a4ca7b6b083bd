// printf-style formatting in the dialect of the system's texts. The texts
// were written for the MSVC runtime, so its conversions are honoured here:
//   %I64d %I64x ...   64-bit integers (also ll, j, z, t, I for pointer size)
//   %ld %lu %lx       32-bit integers: `l` is 32 bits on the system's ABI,
//                     matching DWORD and LONG arguments
//   %hs %hc           narrow text or character in either kind of format
//   %ls %lc %ws %wc   wide (UTF-16) text or character in either kind
//   %S %C             the other kind of text: wide in a narrow format,
//                     narrow in a wide format
//   %s %c             the format's own kind
// Wide text is converted to and from the ANSI code page. %n writes nothing.
// No MSVC-only conversion reaches the C library.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Format into a growing string.
std::string CvVFormat(const char* format, va_list args);
std::u16string CvVFormat(const char16_t* format, va_list args);
std::string CvFormat(const char* format, ...);
std::u16string CvFormat(const char16_t* format, ...);

// Bounded formatting with the MSVC _vsnprintf contract: writes at most
// `count` elements; returns the number of characters when they fit in
// `count` (no NUL is written when they fill it exactly) and -1 when the text
// needs more than `count` elements.
int CvVsnprintf(char* buffer, size_t count, const char* format, va_list args);
int CvVsnprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args);
