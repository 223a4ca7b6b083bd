/*
 * Converts between narrow text and UTF-16, replacing malformed or unrepresentable input instead of
 * failing. Both public converters first resolve the ANSI and OEM numbers to the process code page;
 * UTF-8 then goes through the two hand-written routines, and other pages are mapped to a charset
 * name and go through IconvConvert. The process code page is one shared atomic, set from the
 * environment on first use and replaceable through SetAnsiCodePage. A successful conversion
 * replaces the output string; it does not append to it.
 */
#include "CodePage.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <vector>

namespace {

unsigned InitialAnsiCodePage() {
    const char* setting = std::getenv("VANTREL_ANSI_CODEPAGE");
    if (setting && *setting) {
        char* end = nullptr;
        unsigned long cp = std::strtoul(setting, &end, 10);
        // Trailing text spoils the setting: "1252" is accepted, while "1252x" leaves end at the x
        // and falls back to UTF-8.
        if (end && *end == '\0' && cp != 0 && CodePageCharset(static_cast<unsigned>(cp))) return static_cast<unsigned>(cp);
    }
    return CP_UTF8;
}

std::atomic<unsigned>& AnsiCodePage() {
    // A function-local static is built on the first call, so static objects in other files can
    // convert text in their constructors whatever the initialisation order.
    static std::atomic<unsigned> cp{InitialAnsiCodePage()};
    return cp;
}

// The OEM page has no setting of its own and is treated as the ANSI page.
unsigned Resolve(unsigned codePage) {
    if (codePage == CP_ACP || codePage == CP_OEMCP) return GetACP();
    return codePage;
}

// Expects a valid code point that is not a surrogate, which Utf16ToUtf8 ensures. For example,
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void Utf16ToUtf8(const char16_t* s, size_t n, std::string& out) {
    out.clear();
    // Only a starting size: a unit outside ASCII takes two or three bytes, and the string grows as
    // needed.
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment steps
            // over the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // an unpaired surrogate cannot be written in UTF-8
        }
        AppendUtf8(out, c);
    }
}

void Utf8ToUtf16(const char* text, size_t n, std::u16string& out) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    out.clear();
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        char32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Tested before any continuation byte is read, so a sequence cut off at the end of the
        // text never reads past n.
        bool valid = i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            else c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Reject overlong forms, surrogates and values past U+10FFFF.
        if (valid) {
            // The smallest value that needs each length, indexed by len. C0 80 decodes to 0, which
            // is below 0x80, so it is refused.
            static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) valid = false;
        }
        if (!valid) {
            out.push_back(0xFFFD);
            // Only the lead byte is given up and decoding resumes at the next one, so valid text
            // after a broken sequence survives: E2 82 41 becomes U+FFFD, U+FFFD, A.
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += len;
    }
}

// One iconv conversion, substituting `replacement` for input that the target
// cannot take and skipping `skipUnit` input bytes past it.
bool IconvConvert(const char* to, const char* from, const char* in, size_t inBytes, std::vector<char>& out,
                  const char* replacement, size_t replacementBytes, size_t skipUnit) {
    iconv_t cd = iconv_open(to, from);
    // The only failure return: the charset pair is not supported and out is still untouched. Bad
    // input later on is substituted and does not end the conversion.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    std::vector<char> chunk(4096);
    char* src = const_cast<char*>(in);
    size_t srcLeft = inBytes;
    bool flushed = false;
    while (!flushed) {
        char* dst = chunk.data();
        size_t dstLeft = chunk.size();
        size_t r = srcLeft ? iconv(cd, &src, &srcLeft, &dst, &dstLeft) : iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        // Done before looking at the result, because iconv advances dst and src past whatever it
        // converted even when it then reports an error.
        out.insert(out.end(), chunk.data(), dst);
        if (r == static_cast<size_t>(-1)) {
            // The chunk is full. Its content is already in out, so the next round reuses it from
            // the start and goes on from src.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (a cut sequence at the end): substitute and skip.
            out.insert(out.end(), replacement, replacement + replacementBytes);
            // Capped at what is left, since the input may end inside a unit and srcLeft is
            // unsigned.
            size_t skip = srcLeft < skipUnit ? srcLeft : skipUnit;
            src += skip;
            srcLeft -= skip;
            continue;
        }
        if (srcLeft == 0) flushed = true;
    }
    iconv_close(cd);
    return true;
}

}  // namespace

unsigned GetACP() { return AnsiCodePage().load(); }

void SetAnsiCodePage(unsigned codePage) {
    if (codePage != CP_ACP && CodePageCharset(codePage)) AnsiCodePage().store(codePage);
}

const char* CodePageCharset(unsigned codePage) {
    switch (Resolve(codePage)) {
        // UTF-8 is listed although the converters handle it without iconv, because this table also
        // decides which pages the environment setting and SetAnsiCodePage accept.
        case 65001: return "UTF-8";
        case 1200: return "UTF-16LE";
        case 1201: return "UTF-16BE";
        case 20127: return "US-ASCII";
        case 28591: return "ISO-8859-1";
        case 437: return "CP437";
        case 850: return "CP850";
        case 874: return "CP874";
        case 932: return "CP932";
        case 936: return "CP936";
        case 949: return "CP949";
        case 950: return "CP950";
        case 1250: return "CP1250";
        case 1251: return "CP1251";
        case 1252: return "CP1252";
        case 1253: return "CP1253";
        case 1254: return "CP1254";
        case 1255: return "CP1255";
        case 1256: return "CP1256";
        case 1257: return "CP1257";
        case 1258: return "CP1258";
        default: return nullptr;
    }
}

// A null text counts as empty.
size_t Utf16Length(const char16_t* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

bool MultiByteToUtf16(unsigned codePage, const char* text, size_t n, std::u16string& out) {
    unsigned cp = Resolve(codePage);
    if (cp == CP_UTF8) {
        Utf8ToUtf16(text, n, out);
        return true;
    }
    const char* charset = CodePageCharset(cp);
    if (!charset) return false;
    std::vector<char> bytes;
    static const char16_t kReplacement = 0xFFFD;
    // The replacement is copied as raw bytes, so its layout in memory has to match the UTF-16LE
    // output. Bad input is skipped one byte at a time. Naming the byte order also keeps iconv from
    // writing a byte order mark.
    if (!IconvConvert("UTF-16LE", charset, text, n, bytes, reinterpret_cast<const char*>(&kReplacement), 2, 1))
        return false;
    out.assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    return true;
}

bool Utf16ToMultiByte(unsigned codePage, const char16_t* text, size_t n, std::string& out) {
    unsigned cp = Resolve(codePage);
    if (cp == CP_UTF8) {
        Utf16ToUtf8(text, n, out);
        return true;
    }
    const char* charset = CodePageCharset(cp);
    if (!charset) return false;
    std::vector<char> bytes;
    // iconv counts bytes, hence n * 2 and a skip of 2, which is one UTF-16 unit. A one-unit
    // character that the page lacks therefore becomes a single "?".
    if (!IconvConvert(charset, "UTF-16LE", reinterpret_cast<const char*>(text), n * 2, bytes, "?", 1, 2)) return false;
    out.assign(bytes.data(), bytes.size());
    return true;
}

std::u16string AnsiToUtf16(const char* text, size_t n) {
    std::u16string out;
    // The result is not checked: on failure out is left as it was built, so the caller gets an
    // empty string.
    MultiByteToUtf16(CP_ACP, text, n, out);
    return out;
}
std::u16string AnsiToUtf16(const std::string& text) { return AnsiToUtf16(text.data(), text.size()); }
std::string Utf16ToAnsi(const char16_t* text, size_t n) {
    std::string out;
    Utf16ToMultiByte(CP_ACP, text, n, out);
    return out;
}
std::string Utf16ToAnsi(const std::u16string& text) { return Utf16ToAnsi(text.data(), text.size()); }
