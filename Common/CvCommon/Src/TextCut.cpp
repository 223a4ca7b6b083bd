/*
 * Cuts narrow text at a character boundary: AnsiCharacterPrefix finds the length by the rules of
 * the process's ANSI code page, and CopyAnsiTextCut copies that much and adds the NUL.
 */
#include "TextCut.h"

#include <cstring>

#include "CodePage.h"

unsigned AnsiCharacterPrefix(const unsigned char* text, unsigned length, unsigned limit) {
    if (limit >= length) return length;
    unsigned codePage = GetACP();
    if (codePage == CP_UTF8) {
        // Back over the continuation bytes of the character cut at limit
        // (at most three in well-formed text).
        unsigned k = limit;
        // For the bytes 61 E4 BD A0 and limit 3, k goes back over A0 and BD to 1, so the split
        // character is dropped whole.
        for (int steps = 0; k > 0 && steps < 3 && (text[k] & 0xC0) == 0x80; ++steps) --k;
        return (text[k] & 0xC0) == 0x80 ? limit : k;
    }
    unsigned char leadLow = 0x81, leadHigh = 0xFE;
    bool doubleByte = true;
    switch (codePage) {
    case 932:  // lead bytes 0x81-0x9F and 0xE0-0xFC
        leadHigh = 0xFC;
        break;
    case 936:
    case 949:
    case 950:
        break;
    default:
        doubleByte = false;
    }
    if (!doubleByte) return limit;
    // A trail byte can look like a lead byte, so boundaries are found only by walking from the
    // start.
    unsigned i = 0;
    while (i < limit) {
        unsigned char c = text[i];
        bool lead = c >= leadLow && c <= leadHigh && !(codePage == 932 && c >= 0xA0 && c < 0xE0);
        unsigned step = lead && i + 1 < length ? 2 : 1;
        if (i + step > limit) break;
        i += step;
    }
    return i;
}

unsigned CopyAnsiTextCut(char* buffer, unsigned bufferSize, const std::string& text) {
    if (!buffer || bufferSize == 0) return 0;
    unsigned length = text.size() > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<unsigned>(text.size());
    // One byte is kept back for the NUL.
    unsigned n = AnsiCharacterPrefix(reinterpret_cast<const unsigned char*>(text.data()), length, bufferSize - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}
