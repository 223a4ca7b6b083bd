// Cutting narrow text of the ANSI code page to a size without splitting a
// character: what a fixed field or a caller's buffer takes of a longer text.
#pragma once

#include <string>

// The length of the longest prefix of text, at most limit bytes, that ends
// on a character boundary of the ANSI code page (UTF-8 and the double-byte
// code pages 932, 936, 949 and 950 are known; other code pages have one
// byte a character).
unsigned AnsiCharacterPrefix(const unsigned char* text, unsigned length, unsigned limit);

// Copies the longest prefix of text that fits in a buffer of bufferSize
// bytes with its terminating NUL, and returns its length. Writes nothing
// and returns 0 for a null buffer or a size of 0.
unsigned CopyAnsiTextCut(char* buffer, unsigned bufferSize, const std::string& text);
