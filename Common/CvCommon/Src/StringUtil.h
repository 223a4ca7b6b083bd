// String utilities: code-page conversion into standard strings, prefix and
// suffix tests, version comparison, bounded copies, appends and formats
// into fixed buffers (truncation reported by the result), formatting into
// standard strings up to 1 MB, trimming, splitting, replacing, hex and
// integer parsing. Wide forms work on UTF-16 (char16_t, std::u16string).
//
// A fixed buffer is a pointer and a capacity in elements that counts the
// terminating NUL. Broken preconditions are assertion failures
// (CvAssertFailed); text that does not fit is cut, terminated, and false.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "CvException.h"

// Code-page conversion (0 = the ANSI code page, 65001 = UTF-8).
std::string StrEncode(const char16_t* text, unsigned length, unsigned codePage);
std::string StrEncode(std::u16string text, unsigned codePage);
std::u16string StrDecode(const char* text, unsigned length, unsigned codePage);
std::u16string StrDecode(const std::string& text, unsigned codePage);
std::string WideStringToTString(const char16_t* text);
std::string WideStringToTString(const char16_t* text, unsigned length);
std::string WideStringToTString(const std::u16string& text);
std::u16string TStringToWideString(const char* text);
std::u16string TStringToWideString(const char* text, unsigned length);
std::u16string TStringToWideString(const std::string& text);

// Prefix and suffix tests (case-sensitive, code units).
bool StrStartsWith(const char* szString, char c);
bool StrStartsWith(const std::string& text, char c);
bool StrStartsWith(const char* szString, const char* szPrefix);
bool StrStartsWith(const std::string& text, const std::string& prefix);
bool StrEndsWith(const char* szString, char c);
bool StrEndsWith(const std::string& text, char c);
bool StrEndsWith(const char* szString, const char* szSuffix);
bool StrEndsWith(const std::string& text, const std::string& suffix);
bool StrStartsWith(const char16_t* szString, char16_t c);
bool StrStartsWith(const std::u16string& text, char16_t c);
bool StrStartsWith(const char16_t* szString, const char16_t* szPrefix);
bool StrStartsWith(const std::u16string& text, const std::u16string& prefix);
bool StrEndsWith(const char16_t* szString, char16_t c);
bool StrEndsWith(const std::u16string& text, char16_t c);
bool StrEndsWith(const char16_t* szString, const char16_t* szSuffix);
bool StrEndsWith(const std::u16string& text, const std::u16string& suffix);

// -1, 0 or 1; "1.2" < "1.10", "1.2" < "1.2.1".
int StrCompareVersions(const char* a, const char* b);

// Bounded copies and appends: true when the whole source went in.
bool StrCopy(char* pBuf, unsigned cchBuf, const char* szSource);
bool StrCopy(char* pBuf, unsigned cchBuf, const char* pSource, unsigned cchSource);
bool StrCopy(char* pBuf, unsigned cchBuf, const std::string& source);
bool StrAdd(char* pBuf, unsigned cchBuf, const char* szSource);
bool StrAdd(char* pBuf, unsigned cchBuf, const std::string& source);
bool StrCopy(char16_t* pBuf, unsigned cchBuf, const char16_t* szSource);
bool StrCopy(char16_t* pBuf, unsigned cchBuf, const char16_t* pSource, unsigned cchSource);
bool StrCopy(char16_t* pBuf, unsigned cchBuf, const std::u16string& source);
bool StrAdd(char16_t* pBuf, unsigned cchBuf, const char16_t* szSource);
bool StrAdd(char16_t* pBuf, unsigned cchBuf, const std::u16string& source);

// Formatting (the system's printf dialect, see CvFormat.h).
bool StrFormat(char* pBuf, unsigned cchBuf, const char* szFormat, ...);
bool StrFormat(std::string& strResult, const char* szFormat, ...);
bool StrFormatV(char* pBuf, unsigned cchBuf, const char* szFormat, va_list args);
bool StrFormatV(std::string& strResult, const char* szFormat, va_list args);
bool StrFormat(char16_t* pBuf, unsigned cchBuf, const char16_t* szFormat, ...);
bool StrFormat(std::u16string& strResult, const char16_t* szFormat, ...);
bool StrFormatV(char16_t* pBuf, unsigned cchBuf, const char16_t* szFormat, va_list args);
bool StrFormatV(std::u16string& strResult, const char16_t* szFormat, va_list args);

// Number of elements before the first NUL, at most cchBuf.
unsigned StrLength(const char* szBuf, unsigned cchBuf);
unsigned StrLength(const char16_t* szBuf, unsigned cchBuf);

// Trimming.
void StrTrimEnd(char* szBuf, unsigned cchBuf, char ch);
void StrTrimEnd(char* szBuf, unsigned cchBuf, const char* szCharsToTrim);
void StrTrimEnd(std::string& text, char ch);
void StrTrimEnd(std::string& text, const char* szCharsToTrim);
void StrTrim(char* szBuf, unsigned cchBuf, char ch);
void StrTrim(char* szBuf, unsigned cchBuf, const char* szCharsToTrim);
void StrTrim(std::string& text, char ch);
void StrTrim(std::string& text, const char* szCharsToTrim);
void StrTrimEnd(char16_t* szBuf, unsigned cchBuf, char16_t ch);
void StrTrimEnd(char16_t* szBuf, unsigned cchBuf, const char16_t* szCharsToTrim);
void StrTrimEnd(std::u16string& text, char16_t ch);
void StrTrimEnd(std::u16string& text, const char16_t* szCharsToTrim);
void StrTrim(char16_t* szBuf, unsigned cchBuf, char16_t ch);
void StrTrim(char16_t* szBuf, unsigned cchBuf, const char16_t* szCharsToTrim);
void StrTrim(std::u16string& text, char16_t ch);
void StrTrim(std::u16string& text, const char16_t* szCharsToTrim);
std::string TrimLeft(std::string text);
std::string TrimRight(std::string text);
std::string TrimString(std::string text);
std::u16string TrimLeft(std::u16string text);
std::u16string TrimRight(std::u16string text);
std::u16string TrimString(std::u16string text);

// Splitting and replacing.
std::vector<std::string> ParseString(std::string text, std::string separator);
std::vector<std::u16string> ParseString(std::u16string text, std::u16string separator);
std::string ReplaceString(const std::string& text, const std::string& what, const std::string& with);
std::u16string ReplaceString(const std::u16string& text, const std::u16string& what, const std::u16string& with);

// Hexadecimal.
void ConvertBytesToHex(char* pHex, unsigned cchHex, const void* pData, unsigned cbData);
std::string ConvertBytesToHex(const void* pData, unsigned cbData);
std::string ConvertBytesToHex(const std::string& bytes);
void ConvertHexToBytes(void* pBuffer, unsigned cbBuffer, const char* pachHex, unsigned cchHex);
std::string ConvertHexToBytes(const char* pachHex, unsigned cchHex);
std::string ConvertHexToBytes(const char* pachHex);
std::string ConvertHexToBytes(const std::string& hex);
int HexDigitValue(char c);

unsigned int StrToUInt32(const std::string& text, int base);

// A text from outside (the network, a file) made safe to put into a log
// line or a mail: every control character (below 0x20, and 0x7F) becomes
// \xHH; everything else is kept.
std::string EscapeControlCharacters(const char* text);
