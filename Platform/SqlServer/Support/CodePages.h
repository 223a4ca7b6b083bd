// The code pages of SQL Server's collations, as the server stores char,
// varchar and text values on their pages: the code page of the column's
// collation, a byte a character in the single-byte code pages, one or two
// in the double-byte ones (932, 936, 949, 950). Code page 1252 keeps its own
// table (Cp1252.h); the others convert through iconv.
#pragma once

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>

#include "Cp1252.h"

namespace Standin {

struct CollationDesignator {
    const char* name;
    uint32_t locale;    // Windows locale identifier (with its sort identifier)
    uint16_t codePage;  // the ANSI code page of its char values
};

// SQL Server 2000's Windows collation designators. Hindi keeps no ANSI code
// page of its own (its char values are 1252's, as the server's default).
inline const CollationDesignator* CollationDesignators(size_t& count) {
    static const CollationDesignator kRows[] = {
        {"Latin1_General", 0x409, 1252},         {"Albanian", 0x41C, 1250},
        {"Arabic", 0x401, 1256},                 {"Cyrillic_General", 0x419, 1251},
        {"Chinese_Taiwan_Bopomofo", 0x30404, 950}, {"Chinese_Taiwan_Stroke", 0x404, 950},
        {"Chinese_PRC", 0x804, 936},             {"Chinese_PRC_Stroke", 0x20804, 936},
        {"Croatian", 0x41A, 1250},               {"Czech", 0x405, 1250},
        {"Danish_Norwegian", 0x406, 1252},       {"Estonian", 0x425, 1257},
        {"Finnish_Swedish", 0x40B, 1252},        {"French", 0x40C, 1252},
        {"Georgian_Modern_Sort", 0x10437, 1252}, {"German_PhoneBook", 0x10407, 1252},
        {"Greek", 0x408, 1253},                  {"Hebrew", 0x40D, 1255},
        {"Hindi", 0x439, 1252},                  {"Hungarian", 0x40E, 1250},
        {"Hungarian_Technical", 0x1040E, 1250},  {"Icelandic", 0x40F, 1252},
        {"Japanese", 0x411, 932},                {"Japanese_Unicode", 0x10411, 932},
        {"Korean_Wansung", 0x412, 949},          {"Korean_Wansung_Unicode", 0x412, 949},
        {"Latvian", 0x426, 1257},                {"Lithuanian", 0x427, 1257},
        {"Lithuanian_Classic", 0x827, 1257},     {"Polish", 0x415, 1250},
        {"Romanian", 0x418, 1250},               {"Slovak", 0x41B, 1250},
        {"Slovenian", 0x424, 1250},              {"Traditional_Spanish", 0x40A, 1252},
        {"Modern_Spanish", 0xC0A, 1252},         {"Thai", 0x41E, 874},
        {"Turkish", 0x41F, 1254},                {"Ukrainian", 0x422, 1251},
        {"Vietnamese", 0x42A, 1258},
    };
    count = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}

inline bool StartsWithNoCase(const std::string& text, size_t at, const char* word) {
    for (size_t k = 0; word[k] != '\0'; ++k)
        if (at + k >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[at + k])) != std::tolower(static_cast<unsigned char>(word[k])))
            return false;
    return true;
}

// The designator row a Windows collation name begins with (the longest
// that matches, so Japanese_Unicode_CI_AS is not Japanese's), or null.
inline const CollationDesignator* FindDesignator(const std::string& collation) {
    size_t count = 0;
    const CollationDesignator* rows = CollationDesignators(count);
    const CollationDesignator* best = nullptr;
    size_t bestLength = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = rows[i].name;
        if (name.size() > bestLength && StartsWithNoCase(collation, 0, rows[i].name) &&
            (collation.size() == name.size() || collation[name.size()] == '_')) {
            best = &rows[i];
            bestLength = name.size();
        }
    }
    return best;
}

// The code page of a collation's char values. A SQL collation names its
// code page ("SQL_Latin1_General_CP1251_CI_AS"; CP1 is 1252); a Windows
// collation takes its designator's. A name outside both is the server's
// default, 1252.
inline unsigned CollationCodePage(const std::string& collation) {
    if (StartsWithNoCase(collation, 0, "SQL_")) {
        for (size_t i = 4; i + 3 < collation.size(); ++i) {
            if (!StartsWithNoCase(collation, i, "_CP") || !std::isdigit(static_cast<unsigned char>(collation[i + 3])))
                continue;
            unsigned n = 0;
            for (size_t k = i + 3; k < collation.size() && std::isdigit(static_cast<unsigned char>(collation[k])); ++k)
                n = n * 10 + static_cast<unsigned>(collation[k] - '0');
            return n == 1 ? 1252 : n;
        }
        const CollationDesignator* d = FindDesignator(collation.substr(4));
        return d ? d->codePage : 1252;
    }
    const CollationDesignator* d = FindDesignator(collation);
    return d ? d->codePage : 1252;
}

// The code page of a Windows locale identifier (its sort identifier
// aside); 1252 for one outside the table.
inline unsigned LocaleCodePage(uint32_t locale) {
    size_t count = 0;
    const CollationDesignator* rows = CollationDesignators(count);
    for (size_t i = 0; i < count; ++i)
        if ((rows[i].locale & 0xFFFF) == (locale & 0xFFFF)) return rows[i].codePage;
    return 1252;
}

// The collation's own four bytes (as a sql_variant keeps them): the locale
// in bits 0-19, then the flags ignore-case 0x1, ignore-accent 0x2,
// ignore-kana 0x4, ignore-width 0x8 and binary 0x10 from bit 20. A SQL
// collation's locale is its designator's (Latin1_General for the CP ones).
inline uint32_t CollationBytes(const std::string& collation) {
    const bool sql = StartsWithNoCase(collation, 0, "SQL_");
    const CollationDesignator* d = FindDesignator(sql ? collation.substr(4) : collation);
    if (sql && !d) d = FindDesignator("Latin1_General");
    const uint32_t locale = d ? d->locale : 0x409;
    auto has = [&](const char* flag) {
        for (size_t i = 0; i < collation.size(); ++i)
            if (StartsWithNoCase(collation, i, flag) &&
                (i + std::string(flag).size() == collation.size() || collation[i + std::string(flag).size()] == '_'))
                return true;
        return false;
    };
    uint32_t flags = 0;
    if (has("_BIN")) {
        flags = 0x10;
    } else {
        if (has("_CI")) flags |= 0x1;
        if (has("_AI")) flags |= 0x2;
        if (!has("_KS")) flags |= 0x4;
        if (!has("_WS")) flags |= 0x8;
    }
    return (locale & 0xFFFFF) | flags << 20;
}

// One character (its UTF-8 bytes) in a code page through iconv; false when
// the code page cannot hold it.
inline bool IconvOne(iconv_t cd, const std::string& utf8, std::string& out) {
    char buffer[8];
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* to = buffer;
    size_t toLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &inLeft, &to, &toLeft) == static_cast<size_t>(-1) || inLeft != 0) return false;
    out.append(buffer, static_cast<size_t>(to - buffer));
    return true;
}

// UTF-8 text in a code page: a character the code page lacks becomes '?',
// as SQL Server converts it; false for text that is not UTF-8 or a code
// page iconv does not know.
inline bool Utf8ToCodePage(unsigned codePage, const std::string& text, std::string& out) {
    if (codePage == 1252 || codePage == 0) return Utf8ToCp1252(text, out);
    out.clear();
    const std::string charset = "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    bool ok = true;
    for (size_t i = 0; i < text.size() && ok;) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size()) {
            ok = false;
            break;
        }
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) ok = false;
        if (!ok) break;
        if (n == 1) out += text[i];
        else if (!IconvOne(cd, text.substr(i, n), out)) out += '?';
        i += n;
    }
    iconv_close(cd);
    return ok;
}

// A code page's bytes as UTF-8; a byte or pair the code page does not
// define becomes U+FFFD.
inline std::string CodePageToUtf8(unsigned codePage, const std::string& bytes) {
    if (codePage == 1252 || codePage == 0) return Cp1252ToUtf8(bytes);
    const std::string charset = "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return Cp1252ToUtf8(bytes);
    std::string out;
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char buffer[256];
        char* to = buffer;
        size_t toLeft = sizeof buffer;
        const size_t r = iconv(cd, &in, &inLeft, &to, &toLeft);
        out.append(buffer, static_cast<size_t>(to - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // A byte the code page does not define, or a lead byte at the end.
            AppendUtf8(out, 0xFFFD);
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace Standin
