/*
 * Turns a SQL Server collation name into a binary flag, a locale and comparison flags, and
 * compares UTF-16 texts by them. GetMssqlCollation first tries a few complete names that have
 * fixed answers; otherwise it peels the prefix, the sensitivity suffixes and the code page off the
 * name until the language part is left for lookupCollation. The compare overloads return a
 * negative, zero or positive result, unit by unit for a binary collation and through
 * Platform::Collation::CompareStrings for the others.
 */
#include "Collation.h"

#include "CvException.h"
#include "CvFormat.h"
#include "LocaleCompare.h"
#include "StringUtil.h"

// The flags of a collation go to CompareStrings unchanged, so both sets of constants must agree; a
// mismatch stops the build here.
static_assert(NORM_IGNORECASE == Platform::Collation::kIgnoreCase, "Win32 flag values");
static_assert(NORM_IGNORENONSPACE == Platform::Collation::kIgnoreNonSpace, "Win32 flag values");
static_assert(NORM_IGNOREKANATYPE == Platform::Collation::kIgnoreKanaType, "Win32 flag values");
static_assert(NORM_IGNOREWIDTH == Platform::Collation::kIgnoreWidth, "Win32 flag values");

// Keyed by the language part alone, matched exactly and with case. The row with the null name ends
// the scan and must stay last, and no real row may have locale 0, because lookupCollation returns
// that for "not found".
const CollationName g_collations[] = {
    {u"1xCompat", 0x409},
    {u"Albanian", 0x41C},
    {u"AltDiction", 0x409},
    {u"Arabic", 0x401},
    {u"Chinese_PRC", 0x804},
    {u"Chinese_PRC_Stroke", 0x20804},
    {u"Chinese_Taiwan_Bopomofo", 0x30404},
    {u"Chinese_Taiwan_Stroke", 0x404},
    {u"Croatian", 0x41A},
    {u"Cyrillic_General", 0x419},
    {u"Czech", 0x405},
    {u"Danish", 0x406},
    {u"Danish_Norwegian", 0x406},
    {u"EBCDIC037", 0x409},
    {u"EBCDIC273", 0x10407},
    {u"EBCDIC277", 0x406},
    {u"EBCDIC278", 0x40B},
    {u"EBCDIC280", 0x409},
    {u"EBCDIC284", 0xC0A},
    {u"EBCDIC285", 0x409},
    {u"EBCDIC297", 0x40C},
    {u"Estonian", 0x425},
    {u"Finnish_Swedish", 0x40B},
    {u"French", 0x40C},
    {u"Georgian_Modern_sort", 0x10437},
    {u"German_PhoneBook", 0x10407},
    {u"Greek", 0x408},
    {u"Hebrew", 0x40D},
    {u"Hindi", 0x439},
    {u"Hungarian", 0x40E},
    {u"Hungarian_Technical", 0x1040E},
    {u"Icelandic", 0x40F},
    {u"Japanese", 0x411},
    {u"Japanese_Unicode", 0x10411},
    {u"Korean_Wansung", 0x412},
    {u"Korean_Wansung_Unicode", 0x10412},
    {u"Latin1_General", 0x409},
    {u"Latvian", 0x426},
    {u"Lithuanian", 0x427},
    {u"Lithuanian_Classic", 0x827},
    {u"Macedonian", 0x42F},
    {u"MixDiction", 0x409},
    {u"Modern_Spanish", 0xC0A},
    {u"Polish", 0x415},
    {u"Romanian", 0x418},
    {u"Scandinavian", 0x40B},
    {u"Slovak", 0x41B},
    {u"Slovenian", 0x424},
    {u"SwedishPhone", 0x40B},
    {u"SwedishStd", 0x40B},
    {u"Thai", 0x41E},
    {u"Traditional_Spanish", 0x40A},
    {u"Turkish", 0x41F},
    {u"Ukrainian", 0x422},
    {u"Vietnamese", 0x42A},
    {nullptr, 0},
};

// Matched against the complete name before any parsing, which would give another answer:
// SQL_Latin1_General_CP1254_CI_AS would be reduced to Latin1_General and get locale 0x409 instead
// of 0x41F.
const WeirdCollation g_weirdCollations[3] = {
    {u"SQL_AltDiction_CP1253_CS_AS", 0x409, 0x30001},
    {u"SQL_Latin1_General_CP1254_CI_AS", 0x41F, 0x30001},
    {u"SQL_Latin1_General_CP1254_CS_AS", 0x41F, 0x30000},
};

namespace {

// Removes the suffix when the name ends with it.
bool StripSuffix(std::u16string& name, const std::u16string& suffix) {
    if (!StrEndsWith(name, suffix)) return false;
    name.resize(name.size() - suffix.size());
    return true;
}

// The first differing unit decides, and a text that is a prefix of the other sorts first. The
// order is by unit, not code point, so surrogate pairs sort before U+E000 to U+FFFF.
int CompareUnits(const char16_t* a, size_t aLength, const char16_t* b, size_t bLength) {
    size_t n = aLength < bLength ? aLength : bLength;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (aLength == bLength) return 0;
    return aLength < bLength ? -1 : 1;
}

size_t Length(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

int LocaleCompare(const MssqlCollation& c, const char16_t* a, size_t aLength, const char16_t* b, size_t bLength) {
    int compareResult = Platform::Collation::CompareStrings(c.locale, c.flags, a, static_cast<int>(aLength), b,
                                                            static_cast<int>(bLength));
    // Zero means the comparison itself failed. The valid results 1, 2 and 3 become -1, 0 and 1
    // below.
    if (compareResult == 0) CvAssertFailed("compareResult != 0", __FILE__, __LINE__);
    return compareResult - 2;
}

}  // namespace

DWORD lookupCollation(const char16_t* languagePart) {
    // A null name is looked up as an empty one, which matches no row.
    std::u16string wanted = languagePart ? languagePart : u"";
    for (const CollationName* row = g_collations; row->name; ++row) {
        if (wanted == row->name) return row->locale;
    }
    return 0;
}

bool stripCodePage(std::u16string* name) {
    size_t end = name->size();
    if (end < 3) return false;
    while (end > 3 && (*name)[end - 1] >= u'0' && (*name)[end - 1] <= u'9') --end;
    if (name->compare(end - 3, 3, u"_CP") != 0) return false;
    name->resize(end - 3);
    return true;
}

MssqlCollation GetMssqlCollation(std::u16string name) {
    for (const WeirdCollation& row : g_weirdCollations) {
        if (name == row.name) return MssqlCollation(false, row.locale, row.flags);
    }
    // Starts with every difference ignored; each sensitive suffix found clears its bit, so a name
    // without _KS or _WS ignores kana type and width.
    DWORD flags = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;
    if (StrStartsWith(name, std::u16string(u"SQL_"))) name.erase(0, 4);
    // A binary collation needs no locale, so its language part is not looked up and an unknown one
    // is not reported.
    if (StrEndsWith(name, std::u16string(u"_BIN"))) return MssqlCollation(true, 0, 0);
    // Each test sees only the end of the name, so the suffixes must come off in reverse of their
    // order in it. "Latin1_General_CS_AS_WS" loses _WS, _AS and _CS in turn; testing _CS earlier
    // would miss it and leave it in the name for the lookup to reject.
    if (StripSuffix(name, u"_WS")) flags &= ~NORM_IGNOREWIDTH;
    if (StripSuffix(name, u"_KS")) flags &= ~NORM_IGNOREKANATYPE;
    if (StripSuffix(name, u"_AS")) flags &= ~NORM_IGNORENONSPACE;
    else if (StripSuffix(name, u"_AI")) flags |= NORM_IGNORENONSPACE;
    if (StripSuffix(name, u"_CS")) flags &= ~NORM_IGNORECASE;
    else if (StripSuffix(name, u"_CI")) flags |= NORM_IGNORECASE;
    // The code page stands before the sensitivity suffixes and _Pref before the code page, so they
    // are removed in this order. Both are optional, hence the ignored results.
    stripCodePage(&name);
    StripSuffix(name, u"_Pref");
    DWORD locale = lookupCollation(name.c_str());
    if (locale == 0) throw CvAppException(CvFormat("Unrecognized collation: %ls", name.c_str()));
    return MssqlCollation(false, locale, flags);
}

int MssqlCollation::compare(const std::u16string& a, const std::u16string& b) const {
    // Sizes are passed along, so a NUL inside a string is compared like any other unit.
    if (binary) return CompareUnits(a.data(), a.size(), b.data(), b.size());
    return LocaleCompare(*this, a.data(), a.size(), b.data(), b.size());
}

int MssqlCollation::compare(const char16_t* a, const char16_t* b) const {
    // Both texts must be non-null and terminated, as Length reads up to the NUL.
    if (binary) return CompareUnits(a, Length(a), b, Length(b));
    return LocaleCompare(*this, a, Length(a), b, Length(b));
}

// The lengths count UTF-16 units, and the texts need no terminator.
int MssqlCollation::compare(const char16_t* a, unsigned aLength, const char16_t* b, unsigned bLength) const {
    if (binary) return CompareUnits(a, aLength, b, bLength);
    return LocaleCompare(*this, a, aLength, b, bLength);
}
