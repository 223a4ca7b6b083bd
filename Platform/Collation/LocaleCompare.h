// The locale-aware string comparison of the Windows national-language
// support (CompareStringW with a locale identifier and NORM_IGNORE flags),
// played by ICU collators.
//
// How the flags map onto ICU. Windows sorts by alphabetic weights, then
// diacritic weights, then "case" weights that also carry the width and the
// kana type of each character; ICU's primary, secondary and tertiary levels
// are the same three levels. Ignored width and kana differences are folded
// out of both texts first:
//   kIgnoreWidth     full-width and half-width forms become their ordinary
//                    forms
//   kIgnoreKanaType  katakana become the matching hiragana
// "Full strength" below is ICU's tertiary strength while width and kana are
// both ignored. When either counts it is the identical strength (code
// points after the weights): the Japanese tailoring keeps kana only at the
// quaternary level and ranks full-width Latin exactly as plain Latin, so
// the weights alone cannot tell them apart. A side effect there: texts that
// differ only in a character without weight (a control character, say)
// also come out unequal.
//   kIgnoreCase      (accents count) secondary strength when width and kana
//                    are ignored too; otherwise both texts are case folded
//                    (Turkish and Azeri keep their dotted and dotless i) and
//                    compared at full strength
//   kIgnoreNonSpace  primary strength, with ICU's case level when case
//                    counts; when width or kana count, texts equal there are
//                    ordered by the same texts without their combining marks
//                    (and case folded when case is ignored) at full strength
//   kStringSort      accepted; ICU's order is a string sort (punctuation
//                    counts), Windows' word sort is not reproduced
// Nothing here depends on the system's libraries.
#pragma once

#include <cstdint>

namespace Platform {
namespace Collation {

// Win32 comparison flags.
constexpr uint32_t kIgnoreCase = 0x00000001;      // NORM_IGNORECASE
constexpr uint32_t kIgnoreNonSpace = 0x00000002;  // NORM_IGNORENONSPACE
constexpr uint32_t kStringSort = 0x00001000;      // SORT_STRINGSORT
constexpr uint32_t kIgnoreKanaType = 0x00010000;  // NORM_IGNOREKANATYPE
constexpr uint32_t kIgnoreWidth = 0x00020000;     // NORM_IGNOREWIDTH

// Results (CSTR_LESS_THAN, CSTR_EQUAL, CSTR_GREATER_THAN); 0 is failure.
constexpr int kLessThan = 1;
constexpr int kEqual = 2;
constexpr int kGreaterThan = 3;

// Win32 error codes of a failed comparison.
constexpr uint32_t kErrorInvalidParameter = 87;  // unknown locale, null text
constexpr uint32_t kErrorInvalidFlags = 1004;    // a flag not listed above

// Compares two UTF-16 texts under a Windows locale identifier (LCID, with
// the sort identifier in bits 16 to 19). A negative length means the text
// ends at its NUL. Returns kLessThan, kEqual or kGreaterThan, or 0 with the
// Win32 error code in *error (when given). Thread-safe.
int CompareStrings(uint32_t locale, uint32_t flags, const char16_t* a, int aLength, const char16_t* b,
                   int bLength, uint32_t* error = nullptr);

// The ICU locale that plays a Windows locale identifier, or null when the
// identifier is not supported.
const char* IcuLocaleName(uint32_t locale);

}  // namespace Collation
}  // namespace Platform
