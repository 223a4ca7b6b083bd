// Conversions between the system's ANSI code page and UTF-16 into fixed
// buffers, with the library's own error reporting. A buffer's size counts
// its terminating NUL, which is always written. Text that does not fit is
// cut on a character boundary (never inside a multibyte character or a
// surrogate pair), and the result is false. Failures are reported through
// the result, the out-length and the log, never by exception.
#pragma once

#include "CvTypes.h"

// Converts sourceLength UTF-16 units (no terminator needed) into the buffer
// of bufferSize bytes, terminates it and stores the number of bytes written.
bool ConvertUtf16ToAcp(char* buffer, unsigned bufferSize, unsigned* outLength, const char16_t* source,
                       unsigned sourceLength);
// Converts sourceLength bytes into the buffer of bufferSize UTF-16 units.
bool ConvertAcpToUtf16(char16_t* buffer, unsigned bufferSize, unsigned* outLength, const char* source,
                       unsigned sourceLength);

// The same for NUL-terminated sources; they return the out-length.
int WideCharToAcp(char* buffer, unsigned bufferSize, const char16_t* source);
int AcpToWideChar(char16_t* buffer, unsigned bufferSize, const char* source);
// As WideCharToAcp and AcpToWideChar, but 0 without touching anything when
// the buffer or the source is null.
int WideCharToTChar(char* buffer, DWORD bufferSize, const char16_t* source);
int TCharToWideChar(char16_t* buffer, DWORD bufferSize, const char* source);
