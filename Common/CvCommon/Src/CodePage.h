// Code-page conversion between narrow text and UTF-16. Windows code-page
// numbers name the encodings (0 is the process ANSI code page, 65001 UTF-8);
// UTF-8 is converted directly, every other code page through iconv.
#pragma once

#include <cstddef>
#include <string>

constexpr unsigned CP_ACP = 0;
constexpr unsigned CP_OEMCP = 1;
constexpr unsigned CP_UTF8 = 65001;

// The process ANSI code page: 65001 unless the setting VANTREL_ANSI_CODEPAGE
// names another, or SetAnsiCodePage changed it.
unsigned GetACP();
void SetAnsiCodePage(unsigned codePage);

// The iconv name of a Windows code page, or null when it is not known.
const char* CodePageCharset(unsigned codePage);

// Convert n bytes of narrow text to UTF-16. Bytes that are not valid in the
// code page become U+FFFD (as the system's converter does without its
// strict flag). False only when the code page is unknown.
bool MultiByteToUtf16(unsigned codePage, const char* text, size_t n, std::u16string& out);

// Convert n UTF-16 units to narrow text. Characters that the code page cannot
// hold become '?'. False only when the code page is unknown.
bool Utf16ToMultiByte(unsigned codePage, const char16_t* text, size_t n, std::string& out);

// Length of a NUL-terminated UTF-16 text in units.
size_t Utf16Length(const char16_t* text);

// Shortcuts for the ANSI code page.
std::u16string AnsiToUtf16(const char* text, size_t n);
std::u16string AnsiToUtf16(const std::string& text);
std::string Utf16ToAnsi(const char16_t* text, size_t n);
std::string Utf16ToAnsi(const std::u16string& text);
