// SQL Server collation names turned into string comparisons: a binary
// collation compares UTF-16 code units, every other one is the Windows
// locale comparison with a locale identifier and NORM_IGNORE flags.
// GetMssqlCollation parses a name once; callers keep the small value and
// reuse it for every comparison.
#pragma once

#include <string>

#include "CvTypes.h"

constexpr DWORD NORM_IGNORECASE = 0x00000001;
constexpr DWORD NORM_IGNORENONSPACE = 0x00000002;
constexpr DWORD NORM_IGNOREKANATYPE = 0x00010000;
constexpr DWORD NORM_IGNOREWIDTH = 0x00020000;

// One row of g_collations: the language part of a collation name and its
// locale identifier (LCID, the sort identifier in bits 16 to 19). The table
// ends with a row whose name is null.
struct CollationName {
    const char16_t* name;
    DWORD locale;
};

// One row of g_weirdCollations: a whole collation name matched before any
// parsing, with its locale and comparison flags.
struct WeirdCollation {
    const char16_t* name;
    DWORD locale;
    DWORD flags;
};

extern const CollationName g_collations[];
extern const WeirdCollation g_weirdCollations[3];

class MssqlCollation {
public:
    // Binary until set.
    MssqlCollation() : binary(true), locale(0), flags(0) {}
    MssqlCollation(bool isBinary, DWORD localeId, DWORD compareFlags)
        : binary(isBinary), locale(localeId), flags(compareFlags) {}

    // -1, 0 or 1. The counted and std::u16string forms compare the whole
    // lengths, embedded NULs included. A failure of the locale comparison is
    // an assertion failure (CvAssertException).
    int compare(const std::u16string& a, const std::u16string& b) const;
    int compare(const char16_t* a, const char16_t* b) const;
    int compare(const char16_t* a, unsigned aLength, const char16_t* b, unsigned bLength) const;

    bool binary;
    DWORD locale;  // 0 for a binary collation
    DWORD flags;   // NORM_ flags; 0 for a binary collation
};

// Parses a SQL Server collation name such as "SQL_Latin1_General_CP1_CI_AS"
// or "Japanese_CS_AS_KS_WS". Throws CvAppException "Unrecognized collation:
// %ls" (with the language part that is left) for a language it does not
// know. Tests are case-sensitive, as SQL Server writes the names.
MssqlCollation GetMssqlCollation(std::u16string name);

// The LCID of the g_collations row whose name equals the language part
// exactly, or 0.
DWORD lookupCollation(const char16_t* languagePart);
// Removes a trailing code-page designator ("_CP" and its digits); true when
// it did.
bool stripCodePage(std::u16string* name);
