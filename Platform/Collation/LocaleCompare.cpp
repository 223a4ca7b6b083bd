#include "LocaleCompare.h"

#include <map>
#include <mutex>
#include <string>

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

namespace Platform {
namespace Collation {

namespace {

struct LocaleRow {
    uint32_t lcid;
    const char* icu;
};

// The locales of SQL Server's collations. Sort identifiers (bits 16 to 19)
// select ICU's alternative orders where ICU has them. ICU has no Hungarian
// "technical" order (Hungarian without its double-letter rules), so the
// root order, which has no such rules either, plays it.
const LocaleRow kLocales[] = {
    {0x0401, "ar"},
    {0x0404, "zh_TW"},                   // Taiwan, stroke count
    {0x30404, "zh_TW@collation=zhuyin"}, // Taiwan, Bopomofo
    {0x0405, "cs"},
    {0x0406, "da"},
    {0x10407, "de@collation=phonebook"},
    {0x0408, "el"},
    {0x0409, "en_US"},
    {0x040A, "es@collation=traditional"},
    {0x0C0A, "es"},
    {0x040B, "fi"},
    {0x040C, "fr"},
    {0x040D, "he"},
    {0x040E, "hu"},
    {0x1040E, "und"},
    {0x040F, "is"},
    {0x0411, "ja"},
    {0x10411, "ja"},
    {0x0412, "ko"},
    {0x10412, "ko"},
    {0x0415, "pl"},
    {0x0418, "ro"},
    {0x0419, "ru"},
    {0x041A, "hr"},
    {0x041B, "sk"},
    {0x041C, "sq"},
    {0x041E, "th"},
    {0x041F, "tr"},
    {0x0422, "uk"},
    {0x0423, "be"},                      // Belarusian, under which Cyrillic_General may compare
    {0x0424, "sl"},
    {0x0425, "et"},
    {0x0426, "lv"},
    {0x0427, "lt"},
    {0x0827, "lt"},
    {0x042A, "vi"},
    {0x042F, "mk"},
    {0x10437, "ka"},                     // Georgian, modern order
    {0x0439, "hi"},
    {0x0804, "zh"},                      // PRC, pinyin
    {0x20804, "zh@collation=stroke"},
};

constexpr uint32_t kKnownFlags = kIgnoreCase | kIgnoreNonSpace | kStringSort | kIgnoreKanaType | kIgnoreWidth;

// Opened collators by locale and settings. ICU collators may be shared by
// threads for comparing once their attributes are set.
class CollatorCache {
public:
    ~CollatorCache() {
        for (auto& entry : m_collators) ucol_close(entry.second);
    }

    UCollator* Get(uint32_t lcid, const char* icuName, UColAttributeValue strength, bool caseLevel) {
        uint64_t key = (static_cast<uint64_t>(lcid) << 32) | (static_cast<uint64_t>(strength) << 1) |
                       (caseLevel ? 1u : 0u);
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_collators.find(key);
        if (found != m_collators.end()) return found->second;
        UErrorCode status = U_ZERO_ERROR;
        UCollator* collator = ucol_open(icuName, &status);
        if (U_FAILURE(status)) return nullptr;
        ucol_setAttribute(collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
        ucol_setAttribute(collator, UCOL_STRENGTH, strength, &status);
        ucol_setAttribute(collator, UCOL_CASE_LEVEL, caseLevel ? UCOL_ON : UCOL_OFF, &status);
        if (U_FAILURE(status)) {
            ucol_close(collator);
            return nullptr;
        }
        m_collators.emplace(key, collator);
        return collator;
    }

private:
    std::mutex m_lock;
    std::map<uint64_t, UCollator*> m_collators;  // guarded by m_lock; closed at exit
};

CollatorCache& Collators() {
    static CollatorCache cache;
    return cache;
}

void Append(std::u16string& out, UChar32 c) {
    if (c <= 0xFFFF) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        out.push_back(static_cast<char16_t>(U16_LEAD(c)));
        out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
}

template <typename Map>
std::u16string MapCodePoints(const std::u16string& text, Map map) {
    std::u16string out;
    out.reserve(text.size());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U16_NEXT(text.data(), i, length, c);
        map(c, out);
    }
    return out;
}

// Full-width and half-width forms (all at U+3000 and above) become their
// ordinary forms.
std::u16string FoldWidth(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
    if (U_FAILURE(status)) return text;
    return MapCodePoints(text, [nfkc](UChar32 c, std::u16string& out) {
        if (c >= 0x3000) {
            int32_t type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
            if (type == U_DT_WIDE || type == U_DT_NARROW) {
                UChar mapped[8];
                UErrorCode err = U_ZERO_ERROR;
                int32_t n = unorm2_getRawDecomposition(nfkc, c, mapped, 8, &err);
                if (U_SUCCESS(err) && n > 0) {
                    out.append(mapped, static_cast<size_t>(n));
                    return;
                }
            }
        }
        Append(out, c);
    });
}

// Katakana (and the katakana iteration marks) become hiragana.
std::u16string FoldKana(const std::u16string& text) {
    return MapCodePoints(text, [](UChar32 c, std::u16string& out) {
        if ((c >= 0x30A1 && c <= 0x30F6) || c == 0x30FD || c == 0x30FE) c -= 0x60;
        Append(out, c);
    });
}

// Simple case folding; Turkish and Azeri fold the dotted and dotless i as
// their own case pairs.
std::u16string FoldCase(const std::u16string& text, uint32_t lcid) {
    uint32_t language = lcid & 0x3FF;
    uint32_t options = (language == 0x1F || language == 0x2C) ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
    return MapCodePoints(text, [options](UChar32 c, std::u16string& out) { Append(out, u_foldCase(c, options)); });
}

// Canonical decomposition without the nonspacing marks.
std::u16string StripMarks(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) return text;
    const int32_t length = static_cast<int32_t>(text.size());
    std::u16string decomposed(text.size() * 3 + 4, u'\0');
    int32_t n = unorm2_normalize(nfd, text.data(), length, decomposed.data(), static_cast<int32_t>(decomposed.size()),
                                 &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        decomposed.assign(static_cast<size_t>(n), u'\0');
        n = unorm2_normalize(nfd, text.data(), length, decomposed.data(), n, &status);
    }
    if (U_FAILURE(status)) return text;
    decomposed.resize(static_cast<size_t>(n));
    return MapCodePoints(decomposed, [](UChar32 c, std::u16string& out) {
        if (u_charType(c) != U_NON_SPACING_MARK) Append(out, c);
    });
}

bool NeedsWidthOrKanaFold(const std::u16string& text) {
    for (char16_t c : text)
        if (c >= 0x3000) return true;
    return false;
}

int Fail(uint32_t* error, uint32_t code) {
    if (error) *error = code;
    return 0;
}

int ToResult(UCollationResult r) {
    return r == UCOL_LESS ? kLessThan : r == UCOL_EQUAL ? kEqual : kGreaterThan;
}

}  // namespace

const char* IcuLocaleName(uint32_t locale) {
    for (const LocaleRow& row : kLocales)
        if (row.lcid == locale) return row.icu;
    return nullptr;
}

int CompareStrings(uint32_t locale, uint32_t flags, const char16_t* a, int aLength, const char16_t* b, int bLength,
                   uint32_t* error) {
    if (flags & ~kKnownFlags) return Fail(error, kErrorInvalidFlags);
    if ((!a && aLength != 0) || (!b && bLength != 0)) return Fail(error, kErrorInvalidParameter);
    const char* icuName = IcuLocaleName(locale);
    if (!icuName) return Fail(error, kErrorInvalidParameter);

    auto measure = [](const char16_t* s, int n) -> size_t {
        if (!s) return 0;
        if (n >= 0) return static_cast<size_t>(n);
        size_t len = 0;
        while (s[len]) ++len;
        return len;
    };
    std::u16string left(a ? a : u"", measure(a, aLength));
    std::u16string right(b ? b : u"", measure(b, bLength));

    const bool ignoreCase = flags & kIgnoreCase;
    const bool ignoreAccents = flags & kIgnoreNonSpace;
    const bool ignoreWidth = flags & kIgnoreWidth;
    const bool ignoreKana = flags & kIgnoreKanaType;
    const bool variantsCount = !ignoreWidth || !ignoreKana;
    // Width and kana are tertiary or quaternary differences, or none at all
    // (the Japanese order ranks full-width Latin as plain Latin): when they
    // count, the identical level (code points) settles what the weights leave
    // equal; every difference that is ignored has been folded away first.
    const UColAttributeValue fullStrength = variantsCount ? UCOL_IDENTICAL : UCOL_TERTIARY;

    if (ignoreWidth || ignoreKana) {
        if (NeedsWidthOrKanaFold(left) || NeedsWidthOrKanaFold(right)) {
            if (ignoreWidth) {
                left = FoldWidth(left);
                right = FoldWidth(right);
            }
            if (ignoreKana) {
                left = FoldKana(left);
                right = FoldKana(right);
            }
        }
    }

    CollatorCache& cache = Collators();
    auto compare = [&](UColAttributeValue strength, bool caseLevel, const std::u16string& x,
                       const std::u16string& y, int& result) -> bool {
        UCollator* collator = cache.Get(locale, icuName, strength, caseLevel);
        if (!collator) return false;
        result = ToResult(ucol_strcoll(collator, x.data(), static_cast<int32_t>(x.size()), y.data(),
                                       static_cast<int32_t>(y.size())));
        return true;
    };

    int result = 0;
    if (!ignoreAccents) {
        if (ignoreCase && !variantsCount) {
            if (!compare(UCOL_SECONDARY, false, left, right, result)) return Fail(error, kErrorInvalidParameter);
        } else if (ignoreCase) {
            if (!compare(fullStrength, false, FoldCase(left, locale), FoldCase(right, locale), result))
                return Fail(error, kErrorInvalidParameter);
        } else {
            if (!compare(fullStrength, false, left, right, result)) return Fail(error, kErrorInvalidParameter);
        }
        return result;
    }

    if (!compare(UCOL_PRIMARY, !ignoreCase, left, right, result)) return Fail(error, kErrorInvalidParameter);
    if (result != kEqual || !variantsCount) return result;
    // Equal apart from accents (and case, when ignored): width or kana
    // differences still order the texts.
    std::u16string x = StripMarks(left), y = StripMarks(right);
    if (ignoreCase) {
        x = FoldCase(x, locale);
        y = FoldCase(y, locale);
    }
    if (!compare(fullStrength, false, x, y, result)) return Fail(error, kErrorInvalidParameter);
    return result;
}

}  // namespace Collation
}  // namespace Platform
