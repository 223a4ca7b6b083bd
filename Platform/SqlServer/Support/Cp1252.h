// Code page 1252, the code page of the stand-in's char, varchar and text
// values on their pages, as SQL Server's default collation keeps them: one
// byte a character.
#pragma once

#include <cstdint>
#include <string>

#include "Utf.h"

namespace Standin {

// The characters of bytes 0x80-0x9F; 0 for the five bytes 1252 leaves
// unassigned (they stand for the C1 control of the same number).
inline uint32_t Cp1252High(uint8_t b) {
    static const uint16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    const uint32_t c = k80[b - 0x80];
    return c ? c : b;
}

// UTF-8 text in code page 1252: a character 1252 lacks becomes '?', as SQL
// Server converts it; false for text that is not UTF-8.
inline bool Utf8ToCp1252(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0;
        size_t n = 0;
        if (c < 0x80) cp = c, n = 1;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
        else return false;
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const uint8_t d = static_cast<uint8_t>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        i += n;
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out += static_cast<char>(cp);
            continue;
        }
        char byte = '?';
        for (unsigned b = 0x80; b < 0xA0; ++b)
            if (Cp1252High(static_cast<uint8_t>(b)) == cp) byte = static_cast<char>(b);
        out += byte;
    }
    return true;
}

inline std::string Cp1252ToUtf8(const std::string& bytes) {
    std::string out;
    for (char ch : bytes) {
        const uint8_t b = static_cast<uint8_t>(ch);
        AppendUtf8(out, b >= 0x80 && b < 0xA0 ? Cp1252High(b) : b);
    }
    return out;
}

}  // namespace Standin
