#include "MessageModule.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CvException.h"
#include "StringUtil.h"
#include "Win32Error.h"

namespace CvS2 {

namespace {

constexpr DWORD kErrorMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND
constexpr DWORD kErrorInvalidParameter = 87;

[[noreturn]] void Fail(const char* function, DWORD code) {
    const char* text = SystemErrorText(code);
    std::string message = std::string(function) + ": " + (text ? text : "error") + " (error #" +
                          std::to_string(code) + ")";
    SetLastError(code);
    throw CvWin32Exception(message.c_str());
}

std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        if (n == 0 || text.size() - i <= n) return false;
        uint32_t cp = c & (0x3F >> n);
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// Expands the insertion sequences. The text's own line breaks become blanks
// when the result is to be wrapped; hard breaks (%n) are CR LF either way.
std::u16string Expand(const std::u16string& text, const std::vector<std::u16string>* strings, bool wrap) {
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            // A line break of the message text: a blank when wrapping.
            if (wrap) {
                out += u' ';
            } else {
                out += u"\r\n";
            }
            ++i;
            continue;
        }
        if (c != u'%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char16_t e = text[++i];
        if (e >= u'1' && e <= u'9') {
            unsigned number = e - u'0';
            if (i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9') number = number * 10 + (text[++i] - u'0');
            if (i + 1 < text.size() && text[i + 1] == u'!') {
                size_t close = text.find(u'!', i + 2);
                if (close != std::u16string::npos) i = close;
            }
            if (!strings) {
                out += u'%';
                for (char d : std::to_string(number)) out += static_cast<char16_t>(d);
                continue;
            }
            if (number > strings->size()) Fail("FormatMessageW", kErrorInvalidParameter);
            out += (*strings)[number - 1];
            continue;
        }
        switch (e) {
            case u'0':
                return out;
            case u'n':
                out += u"\r\n";
                break;
            case u'r':
                out += u'\r';
                break;
            case u't':
                out += u'\t';
                break;
            default:  // %% %. %! "% " and anything else: the character itself
                out += e;
                break;
        }
    }
    return out;
}

// Breaks lines longer than width at blanks; existing line ends are kept.
std::u16string Wrap(const std::u16string& text, unsigned width) {
    std::u16string out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(u'\n', start);
        std::u16string line = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        bool cr = !line.empty() && line.back() == u'\r';
        if (cr) line.pop_back();
        std::u16string current;
        bool any = false;
        size_t pos = 0;
        for (;;) {
            size_t blank = line.find(u' ', pos);
            std::u16string word = line.substr(pos, blank == std::u16string::npos ? std::u16string::npos : blank - pos);
            if (!any) {
                current = word;
                any = true;
            } else if (!word.empty() && !current.empty() && current.size() + 1 + word.size() > width) {
                out += current + u"\r\n";
                current = word;
            } else {
                current += u' ';
                current += word;
            }
            if (blank == std::u16string::npos) break;
            pos = blank + 1;
        }
        out += current;
        if (end == std::u16string::npos) break;
        out += cr ? u"\r\n" : u"\n";
        start = end + 1;
    }
    return out;
}

}  // namespace

bool MessageModule::Parse(const std::string& text, std::string& error) {
    m_messages.clear();
    std::istringstream in(text);
    std::string line;
    unsigned number = 0;
    enum { kHeader, kText } state = kHeader;
    bool haveId = false;
    DWORD id = 0;
    std::string body;
    auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(number) + ": " + what;
        m_messages.clear();
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        if (state == kText) {
            std::string bare = line;
            if (!bare.empty() && bare.back() == '\r') bare.pop_back();
            if (bare == ".") {
                if (!IsUtf8(body)) return fail("the text of message " + std::to_string(id) + " is not UTF-8");
                std::u16string wide = StrDecode(body, 65001);
                if (m_messages.count(id)) return fail("message " + std::to_string(id) + " is defined twice");
                m_messages[id] = wide;
                body.clear();
                haveId = false;
                state = kHeader;
            } else {
                body += bare + "\r\n";
            }
            continue;
        }
        std::string bare = TrimRight(line);
        size_t lead = bare.find_first_not_of(" \t");
        if (lead == std::string::npos || bare[lead] == ';') continue;
        bare = bare.substr(lead);
        if (StartsWithNoCase(bare, "MessageId=")) {
            std::string value = bare.substr(10);
            if (value.empty()) return fail("MessageId without a value");
            char* end = nullptr;
            errno = 0;
            unsigned long long v = std::strtoull(value.c_str(), &end, 0);
            if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || value[0] == '-' || value[0] == '+')
                return fail("MessageId is not a 32-bit number");
            id = static_cast<DWORD>(v);
            haveId = true;
        } else if (StartsWithNoCase(bare, "SymbolicName=") || StartsWithNoCase(bare, "Severity=") ||
                   StartsWithNoCase(bare, "Facility=")) {
            // Not used here.
        } else if (StartsWithNoCase(bare, "Language=")) {
            if (!haveId) return fail("Language before MessageId");
            state = kText;
        } else {
            return fail("unexpected line");
        }
    }
    if (state == kText) return fail("message " + std::to_string(id) + " is not ended by a line holding '.'");
    if (haveId) return fail("MessageId without a text");
    return true;
}

bool MessageModule::LoadFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno;
        const char* text = SystemErrorText(Win32ErrorFromErrno(err));
        error = text ? text : std::strerror(err);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    return Parse(all.str(), error);
}

std::u16string MessageModule::FormatMessageW(DWORD id, DWORD language, const std::vector<std::u16string>* strings,
                                             DWORD options) const {
    (void)language;
    auto it = m_messages.find(id);
    if (it == m_messages.end()) Fail("FormatMessageW", kErrorMessageNotFound);
    unsigned width = options & 0xFF;
    std::u16string text = Expand(it->second, strings, width != 0);
    return width != 0 ? Wrap(text, width) : text;
}

std::string MessageModule::FormatMessageA(DWORD id, DWORD language, const std::vector<std::string>* strings,
                                          DWORD options) const {
    std::vector<std::u16string> wide;
    if (strings)
        for (const std::string& s : *strings) wide.push_back(TStringToWideString(s));
    try {
        return WideStringToTString(FormatMessageW(id, language, strings ? &wide : nullptr, options));
    } catch (const CvWin32Exception&) {
        Fail("FormatMessageA", GetLastError());
    }
}

}  // namespace CvS2
