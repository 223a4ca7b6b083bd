#include "rows/column.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "AcpConversion.h"
#include "ByteIo.h"
#include "CodePage.h"
#include "Collation.h"
#include "CvException.h"
#include "CvFormat.h"
#include "DB.h"
#include "rows/SchemaFileFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "log/StringArena.h"
#include "rows/WideInt.h"
#include "rows/dbobject.h"
#include "log/vlogmtf.h"

namespace {

constexpr size_t kMaxDatabaseNameChars = 63;
constexpr size_t kMaxSchemaPathChars = 259;
constexpr size_t kInitialColumns = 64;
constexpr uint32_t kCollationNameMax = 256;
constexpr uint16_t kIndexUnique = 0x2;
constexpr uint16_t kIndexKeyConstraint = 0x1800;

const char kNoSuchColumn[] = "Column name not found in the ColDesc array.\r\n";
const char kKeyColumnMissing[] = "clustered key column is not found.";

struct CollationRow {
    const char* designator;
    uint32_t locale;
};

constexpr CollationRow kCollationTable[] = {
    {"Latin1_General", 0x409},        {"Albanian", 0x41C},
    {"Arabic", 0x401},                {"Cyrillic_General", 0x423},
    {"Chinese_Taiwan_Bopomofo", 0x30404}, {"Chinese_Taiwan_Stroke", 0x404},
    {"Chinese_PRC", 0x804},           {"Chinese_PRC_Stroke", 0x20804},
    {"Croatian", 0x41A},              {"Czech", 0x405},
    {"Danish_Norwegian", 0x406},      {"Estonian", 0x425},
    {"Finnish_Swedish", 0x40B},       {"French", 0x40C},
    {"Georgian_Modern_Sort", 0x10437}, {"German_PhoneBook", 0x10407},
    {"Greek", 0x408},                 {"Hebrew", 0x40D},
    {"Hindi", 0x439},                 {"Hungarian", 0x40E},
    {"Hungarian_Technical", 0x1040E}, {"Icelandic", 0x40F},
    {"Japanese", 0x411},              {"Japanese_Unicode", 0x10411},
    {"Korean_Wansung", 0x412},        {"Korean_Wansung_Unicode", 0x412},
    {"Latvian", 0x426},               {"Lithuanian", 0x427},
    {"Lithuanian_Classic", 0x827},    {"Polish", 0x415},
    {"Romanian", 0x418},              {"Slovak", 0x41B},
    {"Slovenian", 0x424},             {"Traditional_Spanish", 0x40A},
    {"Modern_Spanish", 0xC0A},        {"Thai", 0x41E},
    {"Turkish", 0x41F},               {"Ukrainian", 0x422},
    {"Vietnamese", 0x42A},
};
static_assert(sizeof(kCollationTable) / sizeof(kCollationTable[0]) == 39, "39 collation designators");

// Windows primary language -> ANSI code page.
struct LanguageCodePage {
    uint16_t language;
    uint16_t codePage;
};
constexpr LanguageCodePage kLanguageCodePages[] = {
    {0x01, 1256},  // Arabic
    {0x02, 1251},  // Bulgarian
    {0x05, 1250},  // Czech
    {0x06, 1252},  // Danish
    {0x07, 1252},  // German
    {0x08, 1253},  // Greek
    {0x09, 1252},  // English
    {0x0A, 1252},  // Spanish
    {0x0B, 1252},  // Finnish
    {0x0C, 1252},  // French
    {0x0D, 1255},  // Hebrew
    {0x0E, 1250},  // Hungarian
    {0x0F, 1252},  // Icelandic
    {0x10, 1252},  // Italian
    {0x11, 932},   // Japanese
    {0x12, 949},   // Korean
    {0x13, 1252},  // Dutch
    {0x14, 1252},  // Norwegian
    {0x15, 1250},  // Polish
    {0x16, 1252},  // Portuguese
    {0x18, 1250},  // Romanian
    {0x19, 1251},  // Russian
    {0x1A, 1250},  // Croatian
    {0x1B, 1250},  // Slovak
    {0x1C, 1250},  // Albanian
    {0x1D, 1252},  // Swedish
    {0x1E, 874},   // Thai
    {0x1F, 1254},  // Turkish
    {0x22, 1251},  // Ukrainian
    {0x23, 1251},  // Belarusian
    {0x24, 1250},  // Slovenian
    {0x25, 1257},  // Estonian
    {0x26, 1257},  // Latvian
    {0x27, 1257},  // Lithuanian
    {0x2A, 1258},  // Vietnamese
    {0x2F, 1251},  // Macedonian
};

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// The name at position i begins with the ASCII text, without regard to case.
bool At(const std::u16string& name, size_t i, const char* text) {
    for (size_t k = 0; text[k] != '\0'; ++k)
        if (i + k >= name.size() || Lower(name[i + k]) != Lower(static_cast<char16_t>(text[k]))) return false;
    return true;
}

bool EqualNoCase(const char16_t* a, const char16_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (Lower(*a) != Lower(*b)) return false;
    return *a == *b;
}

uint32_t LookupDesignator(const std::u16string& designator) {
    for (const CollationRow& row : kCollationTable) {
        const size_t n = std::strlen(row.designator);
        if (n == designator.size() && At(designator, 0, row.designator)) return row.locale;
    }
    return 0;
}

template <typename T>
int Order(T a, T b) {
    return a > b ? 1 : (a < b ? -1 : 0);
}

// Character values of a binary collation compare without their trailing
// blanks, as the server pads them.
uint32_t WithoutTrailingBlanks(const uint8_t* value, uint32_t length, bool wide) {
    if (wide) {
        length &= ~1u;
        while (length >= 2 && value[length - 2] == ' ' && value[length - 1] == 0) length -= 2;
    } else {
        while (length > 0 && value[length - 1] == ' ') --length;
    }
    return length;
}

int CompareWideUnits(const uint8_t* a, uint32_t aUnits, const uint8_t* b, uint32_t bUnits) {
    const uint32_t n = std::min(aUnits, bUnits);
    for (uint32_t i = 0; i < n; ++i) {
        const int c = Order(ByteIo::GetU16(a + 2 * i), ByteIo::GetU16(b + 2 * i));
        if (c != 0) return c;
    }
    return Order(aUnits, bUnits);
}

MssqlCollation CollationOf(const CColumn& column) {
    DWORD flags = 0;
    if (!column.caseSensitive) flags |= NORM_IGNORECASE;
    if (!column.accentSensitive) flags |= NORM_IGNORENONSPACE;
    return MssqlCollation(false, column.locale, flags);
}

int CompareWideText(const uint8_t* a, uint32_t aUnits, const uint8_t* b, uint32_t bUnits, const CColumn& column) {
    std::u16string left(aUnits, u'\0'), right(bUnits, u'\0');
    for (uint32_t i = 0; i < aUnits; ++i) left[i] = ByteIo::GetU16(a + 2 * i);
    for (uint32_t i = 0; i < bUnits; ++i) right[i] = ByteIo::GetU16(b + 2 * i);
    try {
        return CollationOf(column).compare(left, right);
    } catch (const CvException&) {
        return -1;  // a failing comparison counts as below
    }
}

int CompareNarrowText(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength, const CColumn& column) {
    // The values are text of the column's code page.
    const unsigned codePage = ColumnCodePage(column);
    std::u16string left, right;
    if (!MultiByteToUtf16(codePage, reinterpret_cast<const char*>(a), aLength, left) ||
        !MultiByteToUtf16(codePage, reinterpret_cast<const char*>(b), bLength, right))
        return -1;
    try {
        return CollationOf(column).compare(left, right);
    } catch (const CvException&) {
        return -1;
    }
}

}  // namespace

unsigned LocaleCodePage(uint32_t locale) {
    if (locale == 0) return CP_ACP;
    const uint32_t language = locale & 0x3FF;
    if (language == 0x04) {
        // Chinese: Taiwan, Hong Kong and Macao write Big5, the others GBK.
        const uint32_t sub = (locale & 0xFFFF) >> 10;
        return sub == 1 || sub == 3 || sub == 5 ? 950 : 936;
    }
    for (const LanguageCodePage& row : kLanguageCodePages)
        if (row.language == language) return row.codePage;
    return CP_ACP;
}

void ColumnFromImage(const uint8_t* image, CColumn* column) {
    using namespace SchemaFile;
    column->name = nullptr;
    column->colid = ByteIo::GetU16(image + kColumnColidOffset);
    column->colstat = ByteIo::GetU16(image + kColumnColstatOffset);
    column->keyIndex = ByteIo::GetU16(image + kColumnKeyIndexOffset);
    column->keyno = ByteIo::GetU16(image + kColumnKeynoOffset);
    column->length = ByteIo::GetU16(image + kColumnLengthOffset);
    column->xoffset = static_cast<int16_t>(ByteIo::GetU16(image + kColumnXoffsetOffset));
    column->xprec = image[kColumnXprecOffset];
    column->xscale = image[kColumnXscaleOffset];
    column->xtype = image[kColumnXtypeOffset];
    column->bitpos = image[kColumnBitposOffset];
    column->locale = ByteIo::GetU32(image + kColumnLocaleOffset);
    column->caseSensitive = ByteIo::GetU32(image + kColumnCaseOffset);
    column->accentSensitive = ByteIo::GetU32(image + kColumnAccentOffset);
    column->binary = ByteIo::GetU32(image + kColumnBinaryOffset);
}

uint32_t VariantHeaderSize(uint8_t baseType) {
    switch (baseType) {
    case XType::kVarBinary:
        return 4;
    case XType::kVarChar:
    case XType::kChar:
    case XType::kNVarChar:
    case XType::kNChar:
        return 8;
    default:
        return 2;
    }
}

CColumn VariantValueColumn(const CColumn& column, const uint8_t* value, uint32_t length) {
    constexpr uint32_t kCollationAt = 4;
    constexpr uint32_t kIgnoreCase = 0x1, kIgnoreAccent = 0x2, kBinary = 0x10;
    CColumn own = column;
    if (column.xtype != XType::kSqlVariant || value == nullptr || length < 1) return own;
    const uint8_t base = value[0];
    const bool character = base == XType::kVarChar || base == XType::kChar || base == XType::kNVarChar ||
                           base == XType::kNChar;
    if (!character || length < VariantHeaderSize(base)) return own;
    const uint32_t collation = ByteIo::GetU32(value + kCollationAt);
    const uint32_t flags = collation >> 20 & 0xFF;
    own.locale = collation & 0xFFFFF;
    own.codePage = 0;
    own.binary = flags & kBinary ? 1 : 0;
    own.caseSensitive = own.binary || !(flags & kIgnoreCase) ? 1 : 0;
    own.accentSensitive = own.binary || !(flags & kIgnoreAccent) ? 1 : 0;
    return own;
}

int ParseCollationName(const char16_t* text, uint32_t* locale, uint32_t* caseSensitive, uint32_t* accentSensitive,
                       uint32_t* binary) {
    *locale = 0;
    *caseSensitive = 0;
    *accentSensitive = 0;
    *binary = 0;
    if (text == nullptr || *text == 0) return 0;
    std::u16string name;
    for (size_t i = 0; text[i] != 0 && i < kCollationNameMax; ++i) name.push_back(text[i]);
    std::u16string designator;
    size_t i = 0;
    bool inDesignator = true;
    if (At(name, 0, "SQL_")) {
        i = 4;
        while (i < name.size()) {
            if (inDesignator) {
                if (At(name, i, "_Pref")) {
                    inDesignator = false;
                    i += 5;
                } else if (At(name, i, "_CP")) {
                    inDesignator = false;
                    ++i;
                } else if (At(name, i, "_BIN")) {
                    *binary = 1;
                    inDesignator = false;
                    i += 4;
                } else {
                    designator.push_back(name[i++]);
                }
                continue;
            }
            if (At(name, i, "_AS")) {
                *accentSensitive = 1;
                i += 3;
            } else if (At(name, i, "_AI")) {
                *accentSensitive = 0;
                i += 3;
            } else if (At(name, i, "_CI")) {
                *caseSensitive = 0;
                i += 3;
            } else if (At(name, i, "_CS")) {
                *caseSensitive = 1;
                i += 3;
            } else if (At(name, i, "_BIN")) {
                *binary = 1;
                i += 4;
            } else {
                ++i;
            }
        }
    } else {
        while (i < name.size()) {
            if (At(name, i, "_CS") || At(name, i, "_CI")) {
                if (inDesignator) {
                    *caseSensitive = At(name, i, "_CS") ? 1 : 0;
                    inDesignator = false;
                    i += 3;
                    continue;
                }
            } else if (At(name, i, "_BIN")) {
                if (inDesignator) {
                    *binary = 1;
                    inDesignator = false;
                    i += 4;
                    continue;
                }
            }
            if (inDesignator) {
                designator.push_back(name[i++]);
            } else if (At(name, i, "_AS")) {
                *accentSensitive = 1;
                i += 3;
            } else if (At(name, i, "_AI")) {
                *accentSensitive = 0;
                i += 3;
            } else if (At(name, i, "_KS") || At(name, i, "_WS")) {
                i += 3;
            } else {
                ++i;
            }
        }
    }
    *locale = LookupDesignator(designator);
    return *locale != 0 ? 1 : 0;
}

unsigned CollationNameCodePage(const char16_t* text) {
    if (text == nullptr) return 0;
    std::u16string name;
    for (size_t i = 0; text[i] != 0 && i < kCollationNameMax; ++i) name.push_back(text[i]);
    if (!At(name, 0, "SQL_")) return 0;
    for (size_t i = 4; i + 3 < name.size(); ++i) {
        if (!At(name, i, "_CP") || name[i + 3] < u'0' || name[i + 3] > u'9') continue;
        unsigned n = 0;
        for (size_t k = i + 3; k < name.size() && name[k] >= u'0' && name[k] <= u'9' && n < 100000; ++k)
            n = n * 10 + static_cast<unsigned>(name[k] - u'0');
        return n == 1 ? 1252 : n;
    }
    return 0;
}

int SetColumnCollation(const char16_t* name, CColumn* column) {
    column->codePage = 0;
    if (!ParseCollationName(name, &column->locale, &column->caseSensitive, &column->accentSensitive,
                            &column->binary))
        return 0;
    column->codePage = CollationNameCodePage(name);
    return 1;
}

bool IsPlainCollationName(const char16_t* name) {
    if (name == nullptr || *name == 0) return false;
    for (; *name != 0; ++name) {
        const char16_t c = *name;
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_'))
            return false;
    }
    return true;
}

int CompareBytes(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
    const uint32_t n = std::max(aLength, bLength);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t x = i < aLength ? a[i] : 0;
        const uint8_t y = i < bLength ? b[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

int CompareDecimal(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
    auto magnitude = [](const uint8_t* v, uint32_t length) {
        uint32_t words[CWideInt::kMaxWords] = {};
        uint32_t count = length > 0 ? (length - 1) / 4 : 0;
        if (count > CWideInt::kMaxWords) count = CWideInt::kMaxWords;
        for (uint32_t i = 0; i < count; ++i) words[i] = ByteIo::GetU32(v + 1 + 4 * i);
        while (count > 0 && words[count - 1] == 0) --count;
        return CWideInt(words, count);
    };
    CWideInt x = magnitude(a, aLength);
    CWideInt y = magnitude(b, bLength);
    // Zero equals zero whatever its sign byte says.
    x.SetNegative(aLength > 0 && a[0] == 0);
    y.SetNegative(bLength > 0 && b[0] == 0);
    const int c = CWideInt::Compare(x, y);
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

int CompareKeyValue(const uint8_t* sought, uint32_t soughtLength, const uint8_t* row, uint32_t rowLength,
                    const CColumn& keyColumn) {
    uint8_t type = keyColumn.xtype;
    // A sql_variant's text compares under the collation it carries.
    const CColumn column = VariantValueColumn(keyColumn, sought, soughtLength);
    if (type == XType::kSqlVariant) {
        if (soughtLength == 0) return 0;
        type = sought[0];
        const uint32_t skip = VariantHeaderSize(type);
        if (soughtLength < skip || rowLength < skip) return CompareBytes(sought, soughtLength, row, rowLength);
        sought += skip;
        row += skip;
        soughtLength -= skip;
        rowLength -= skip;
    }
    auto need = [&](uint32_t n) { return soughtLength >= n && rowLength >= n; };
    switch (type) {
    case XType::kTinyInt:
        if (!need(1)) break;
        return Order(sought[0], row[0]);
    case XType::kSmallInt:
        if (!need(2)) break;
        return Order(static_cast<int16_t>(ByteIo::GetU16(sought)), static_cast<int16_t>(ByteIo::GetU16(row)));
    case XType::kInt:
    case XType::kSmallMoney:
        if (!need(4)) break;
        return Order(static_cast<int32_t>(ByteIo::GetU32(sought)), static_cast<int32_t>(ByteIo::GetU32(row)));
    case XType::kBigInt:
    case XType::kMoney: {
        if (!need(8)) break;
        const int c = Order(static_cast<int32_t>(ByteIo::GetU32(sought + 4)), static_cast<int32_t>(ByteIo::GetU32(row + 4)));
        return c != 0 ? c : Order(ByteIo::GetU32(sought), ByteIo::GetU32(row));
    }
    case XType::kTimestamp: {
        if (!need(8)) break;
        const int c = Order(ByteIo::GetU32(sought + 4), ByteIo::GetU32(row + 4));
        return c != 0 ? c : Order(ByteIo::GetU32(sought), ByteIo::GetU32(row));
    }
    case XType::kSmallDateTime: {
        if (!need(4)) break;
        const int c = Order(ByteIo::GetU16(sought + 2), ByteIo::GetU16(row + 2));
        return c != 0 ? c : Order(ByteIo::GetU16(sought), ByteIo::GetU16(row));
    }
    case XType::kDateTime: {
        if (!need(8)) break;
        const int c = Order(static_cast<int32_t>(ByteIo::GetU32(sought + 4)), static_cast<int32_t>(ByteIo::GetU32(row + 4)));
        return c != 0 ? c : Order(ByteIo::GetU32(sought), ByteIo::GetU32(row));
    }
    case XType::kReal: {
        if (!need(4)) break;
        float x, y;
        std::memcpy(&x, sought, 4);
        std::memcpy(&y, row, 4);
        return Order(x, y);
    }
    case XType::kFloat: {
        if (!need(8)) break;
        double x, y;
        std::memcpy(&x, sought, 8);
        std::memcpy(&y, row, 8);
        return Order(x, y);
    }
    case XType::kUniqueIdentifier: {
        if (!need(16)) break;
        int c = CompareBytes(sought + 10, 6, row + 10, 6);
        for (uint32_t at : {8u, 6u, 4u})
            if (c == 0) c = Order(ByteIo::GetU16(sought + at), ByteIo::GetU16(row + at));
        return c != 0 ? c : Order(ByteIo::GetU32(sought), ByteIo::GetU32(row));
    }
    case XType::kText:
    case XType::kVarChar:
    case XType::kChar:
        if (column.binary)
            return CompareBytes(sought, WithoutTrailingBlanks(sought, soughtLength, false), row,
                                WithoutTrailingBlanks(row, rowLength, false));
        return CompareNarrowText(sought, soughtLength, row, rowLength, column);
    case XType::kNText:
    case XType::kNVarChar:
    case XType::kNChar:
        if (column.binary)
            return CompareWideUnits(sought, WithoutTrailingBlanks(sought, soughtLength, true) / 2, row,
                                    WithoutTrailingBlanks(row, rowLength, true) / 2);
        return CompareWideText(sought, soughtLength / 2, row, rowLength / 2, column);
    case XType::kVarBinary:
    case XType::kBinary:
        return CompareBytes(sought, soughtLength, row, rowLength);
    case XType::kDecimal:
    case XType::kNumeric:
        return CompareDecimal(sought, soughtLength, row, rowLength);
    default:
        return 0;
    }
    // A value too short for its type compares by its bytes.
    return CompareBytes(sought, soughtLength, row, rowLength);
}

CColumnDesc::CColumnDesc(DB* connection, int serverVersion) : m_db(connection), m_serverVersion(serverVersion) {
    m_columns.reserve(kInitialColumns);
}

CColumnDesc::~CColumnDesc() = default;

void* CColumnDesc::operator new(size_t size) {
    static_assert(sizeof(CColumnDesc) <= 256, "a descriptor fits a buffer of TheColDescPool");
    if (size > static_cast<size_t>(TheColDescPool.GetBufSiz())) throw std::bad_alloc();
    void* p = TheColDescPool.getBuf();
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void CColumnDesc::operator delete(void* p) {
    if (p != nullptr) TheColDescPool.freeBuf(p);
}

void CColumnDesc::NoteFlags(const CColumn& column) {
    if (column.colstat & 1) m_hasIdentity = 1;
    if (column.xtype == XType::kImage || column.xtype == XType::kText || column.xtype == XType::kNText) m_hasBlob = 1;
}

int CColumnDesc::AddColumn(const CColumn& column) {
    try {
        auto at = m_columns.end();
        if (m_isKeyDesc) {
            if (column.keyno != 0)
                at = std::find_if(m_columns.begin(), m_columns.end(),
                                  [&](const CColumn& c) { return c.keyno > column.keyno; });
        } else {
            // A table keeps colid order whatever order its columns come in.
            at = std::find_if(m_columns.begin(), m_columns.end(),
                              [&](const CColumn& c) { return c.colid > column.colid; });
        }
        m_columns.insert(at, column);
    } catch (const std::bad_alloc&) {
        SbxSetLastErrorMsg("new CColumn returned null");
        return 0;
    }
    return 1;
}

int CColumnDesc::AddSysColumn(const char* name, uint16_t colid, uint16_t colstat, uint16_t length, int16_t xoffset,
                              uint8_t xprec, uint8_t xscale, uint8_t xtype, uint8_t bitpos) {
    char16_t wide[258] = {};
    unsigned units = 0;
    const char* text = name != nullptr ? name : "";
    ConvertAcpToUtf16(wide, 258, &units, text, static_cast<unsigned>(strnlen(text, 257)));
    CColumn c;
    c.name = InternName(wide, units);
    if (c.name == nullptr) return 0;
    c.colid = colid;
    c.colstat = colstat;
    c.length = length;
    c.xoffset = xoffset;
    c.xprec = xprec;
    c.xscale = xscale;
    c.xtype = xtype;
    c.bitpos = bitpos;
    c.locale = 0;
    c.caseSensitive = c.accentSensitive = 0;
    c.binary = 1;
    if (!AddColumn(c)) return 0;
    NoteFlags(c);
    return 1;
}

int CColumnDesc::AddColumnInfo(const CColumn& definition) {
    CColumn c = definition;
    size_t units = 0;
    while (definition.name != nullptr && definition.name[units] != 0 && units < 256) ++units;
    c.name = InternName(definition.name, units);
    if (c.name == nullptr) return 0;
    c.keyIndex = 0;
    c.keyno = 0;
    if (!AddColumn(c)) return 0;
    NoteFlags(c);
    return 1;
}

int CColumnDesc::LoadFromServer(const char* database, uint32_t objectId) {
    if (m_db == nullptr) return 0;
    SQLHSTMT h = m_db->hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    m_hasIdentity = 0;
    m_hasBlob = 0;
    const bool withCollation = m_serverVersion > 7;
    const std::string sql = CvFormat(
        "select name, colid, length, xoffset, xprec, xscale, xtype, bitpos, colstat%s from %s..syscolumns(nolock) "
        "where id = %d AND iscomputed = 0 order by colid",
        withCollation ? ", collation" : "", QuoteName(database).c_str(), static_cast<int32_t>(objectId));
    char16_t name[256] = {};
    char16_t collation[128] = {};
    SQLLEN nameLength = 0, collationLength = 0;
    uint16_t colid = 0, length = 0, colstat = 0;
    int16_t xoffset = 0;
    uint8_t xprec = 0, xscale = 0, xtype = 0, bitpos = 0;
    auto fail = [&]() {
        m_db->LogError("column", __LINE__);
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        return 0;
    };
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_WCHAR, name, sizeof name, &nameLength), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_USHORT, &colid, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 3, SQL_C_USHORT, &length, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 4, SQL_C_SSHORT, &xoffset, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 5, SQL_C_UTINYINT, &xprec, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 6, SQL_C_UTINYINT, &xscale, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 7, SQL_C_UTINYINT, &xtype, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 8, SQL_C_UTINYINT, &bitpos, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 9, SQL_C_USHORT, &colstat, 0, nullptr), h) ||
        (withCollation &&
         !m_db->SQLSuccess(SQLBindCol(h, 10, SQL_C_WCHAR, collation, sizeof collation, &collationLength), h)))
        return fail();
    for (;;) {
        std::memset(name, 0, sizeof name);
        std::memset(collation, 0, sizeof collation);
        const SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!m_db->SQLSuccess(rc, h)) return fail();
        CColumn c;
        const size_t units = nameLength > 0 ? std::min<size_t>(nameLength / 2, 255) : 0;
        c.name = InternName(name, units);
        if (c.name == nullptr) {
            SQLFreeStmt(h, SQL_CLOSE);
            SQLFreeStmt(h, SQL_UNBIND);
            return 0;
        }
        c.colid = colid;
        c.colstat = colstat;
        c.length = length;
        c.xoffset = xoffset;
        c.xprec = xprec;
        c.xscale = xscale;
        c.xtype = xtype;
        c.bitpos = bitpos;
        const bool known = withCollation && collationLength > 0 && IsPlainCollationName(collation) &&
                           SetColumnCollation(collation, &c);
        if (!known) {
            c.locale = 0;
            c.codePage = 0;
            c.caseSensitive = c.accentSensitive = 0;
            c.binary = 1;
        }
        if (!AddColumn(c)) {
            SQLFreeStmt(h, SQL_CLOSE);
            SQLFreeStmt(h, SQL_UNBIND);
            return 0;
        }
        NoteFlags(c);
    }
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    if (!LoadClusteredKey(database, objectId)) return 0;
    return BuildLayout(0);
}

int CColumnDesc::LoadClusteredKey(const char* database, uint32_t objectId) {
    m_keyCount = 0;
    SQLHSTMT h = m_db->hstmt[0];
    const std::string quoted = QuoteName(database);
    auto fail = [&]() {
        m_db->LogError("column", __LINE__);
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
        return 0;
    };
    {
        const std::string sql = CvFormat("select status from %s..sysindexes(nolock) where id = %d and indid = 1",
                                         quoted.c_str(), static_cast<int32_t>(objectId));
        SQLINTEGER status = 0;
        if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) ||
            !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &status, 0, nullptr), h))
            return fail();
        const SQLRETURN rc = SQLFetch(h);
        if (rc != SQL_NO_DATA) {
            if (!m_db->SQLSuccess(rc, h)) return fail();
            m_uniqueKey = (status & kIndexUnique) || (status & kIndexKeyConstraint) ? 1 : 0;
        }
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_UNBIND);
    }
    const std::string sql = CvFormat("select colid, keyno from %s..sysindexkeys(nolock) where id = %d and indid = 1",
                                     quoted.c_str(), static_cast<int32_t>(objectId));
    uint16_t colid = 0, keyno = 0;
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 1, SQL_C_USHORT, &colid, 0, nullptr), h) ||
        !m_db->SQLSuccess(SQLBindCol(h, 2, SQL_C_USHORT, &keyno, 0, nullptr), h))
        return fail();
    for (;;) {
        const SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!m_db->SQLSuccess(rc, h)) return fail();
        uint32_t index = 0;
        if (!FindColumnByColid(colid, &index)) {
            SQLFreeStmt(h, SQL_CLOSE);
            SQLFreeStmt(h, SQL_UNBIND);
            SbxSetLastErrorMsg(kKeyColumnMissing);
            return 0;
        }
        m_columns[index].keyIndex = static_cast<uint16_t>(index);
        m_columns[index].keyno = keyno;
        ++m_keyCount;
    }
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    if (m_keyCount == 0) return 1;
    return BuildKeyDesc();
}

int CColumnDesc::BuildKeyDesc() {
    if (!m_keyDesc) {
        try {
            m_keyDesc.reset(new CColumnDesc(m_db, m_serverVersion));
        } catch (const std::bad_alloc&) {
            SbxSetLastErrorMsg("new CColumnDesc() returned NULL");
            return 0;
        }
        m_keyDesc->m_isKeyDesc = true;
    }
    for (uint32_t i = 0; i < m_columns.size(); ++i) {
        if (m_columns[i].keyno == 0) continue;
        CColumn copy = m_columns[i];
        copy.keyIndex = static_cast<uint16_t>(i);
        if (copy.xoffset > 0) copy.xoffset = 0;
        if (!m_keyDesc->AddColumn(copy)) return 0;
        m_keyDesc->NoteFlags(copy);
    }
    m_keyDesc->NumberKeyLayout();
    if (!m_keyDesc->BuildLayout(1)) return 0;
    m_keyDesc->m_uniqueKey = m_uniqueKey;
    m_keyDesc->m_keyCount = static_cast<uint32_t>(m_keyDesc->m_columns.size());
    return 1;
}

void CColumnDesc::NumberKeyLayout() {
    int offset = 1;  // an index row begins with one status byte
    int variable = 0;
    for (CColumn& c : m_columns) {
        if (c.xoffset < 0) {
            c.xoffset = static_cast<int16_t>(-(++variable));
        } else {
            c.xoffset = static_cast<int16_t>(offset);
            offset += c.length;
        }
    }
}

int CColumnDesc::SetClusteredKey(uint32_t keyCount, uint32_t indexStatus, const uint8_t* keyList) {
    if (m_keyDesc) return 1;
    m_keyCount = 0;
    m_uniqueKey = (indexStatus & kIndexUnique) || (indexStatus & kIndexKeyConstraint) ? 1 : 0;
    for (uint32_t i = 0; i < keyCount; ++i) {
        uint32_t index = 0;
        if (!FindColumnByColid(ByteIo::GetU16(keyList + 4 * i), &index)) {
            SbxSetLastErrorMsg(kKeyColumnMissing);
            return 0;
        }
        m_columns[index].keyIndex = static_cast<uint16_t>(index);
        m_columns[index].keyno = static_cast<uint16_t>(i + 1);
        ++m_keyCount;
    }
    if (m_keyCount == 0) return 1;
    if (!BuildKeyDesc()) return 0;
    if (!m_uniqueKey) {
        // A non-unique clustered key keeps its uniqueifier as the row's first
        // variable-length column.
        bool moving = false;
        for (CColumn& c : m_columns) {
            if (c.xoffset == -1) moving = true;
            if (moving && c.xoffset < 0) --c.xoffset;
        }
    }
    return 1;
}

int CColumnDesc::BuildLayout(int renumber) {
    m_varCount = 0;
    m_fixedDataLength = 0;
    m_bitBytes.clear();
    m_bitColumns.clear();
    if (m_columns.empty()) return 1;
    bool haveFirst = false;
    int firstOffset = 0, lastOffset = 0, lastLength = 0;
    try {
        for (uint32_t i = 0; i < m_columns.size(); ++i) {
            CColumn& c = m_columns[i];
            if (c.xoffset < 0) {
                ++m_varCount;
                if (renumber) c.xoffset = static_cast<int16_t>(-static_cast<int>(m_varCount));
                continue;
            }
            if (!haveFirst) {
                firstOffset = c.xoffset;
                haveFirst = true;
            }
            if (c.xtype == XType::kBit) {
                m_bitColumns.push_back(static_cast<uint16_t>(i));
                if (m_bitBytes.empty() || m_bitBytes.back().offset != c.xoffset) {
                    m_bitBytes.push_back({c.xoffset, 1});
                    lastOffset = c.xoffset;
                    lastLength = 1;
                }
                continue;
            }
            lastOffset = c.xoffset;
            lastLength = c.length;
        }
    } catch (const std::bad_alloc&) {
        SbxSetLastErrorMsg("new on CColumn returned NULL");
        return 0;
    }
    const int fixed = haveFirst ? lastOffset + lastLength - firstOffset : 0;
    m_fixedDataLength = fixed > 0 ? static_cast<uint32_t>(fixed) : 0;
    return 1;
}

int CColumnDesc::AddColumnsFromFile(CVlogMtf& reader, uint8_t* record, uint32_t recordLength, uint32_t objectId) {
    using namespace SchemaFile;
    for (;;) {
        if (recordLength < kColumnHeadSize) return 0;
        const uint16_t nameBytes = ByteIo::GetU16(record + kColumnNameLengthOffset);
        if ((nameBytes & 1) != 0 || nameBytes > kMaxNameBytes || kColumnHeadSize + nameBytes != recordLength) {
            SbxSetLastErrorMsg("The schema file holds a damaged column record");
            return 0;
        }
        CColumn c;
        ColumnFromImage(record, &c);
        char16_t name[kMaxNameBytes / 2];
        for (uint32_t i = 0; i < nameBytes / 2u; ++i) name[i] = ByteIo::GetU16(record + kColumnHeadSize + 2 * i);
        c.name = InternName(name, nameBytes / 2u);
        if (c.name == nullptr) return 0;
        uint32_t existing = 0;
        if (FindColumnByColid(c.colid, &existing)) {
            SbxSetLastErrorMsg("The schema file holds a column twice");
            return 0;
        }
        if (!AddColumn(c)) return 0;
        NoteFlags(c);
        m_uniqueKey = ByteIo::GetU32(record + kColumnUniqueOffset) != 0 ? 1 : 0;
        if (c.keyno != 0) ++m_keyCount;
        int end = 0;
        if (!reader.ReadSchemaRecord(record, kMaxRecordSize, &recordLength, &end)) return 0;
        if (end || recordLength == 0) return 1;
        if (recordLength < kColumnHeadSize) return 0;
        if (ByteIo::GetU32(record + kColumnObjectIdOffset) != objectId) return reader.SeekBack(recordLength);
    }
}

int CColumnDesc::FindColumn(const char16_t* name, uint32_t* index) const {
    for (uint32_t i = 0; i < m_columns.size(); ++i) {
        if (EqualNoCase(m_columns[i].name, name)) {
            *index = i;
            return 1;
        }
    }
    SbxSetLastErrorMsg(kNoSuchColumn);
    return 0;
}

uint16_t CColumnDesc::FindColumnType(const char16_t* name, uint16_t* keyIndex, uint8_t* xtype) const {
    uint32_t index = 0;
    if (!FindColumn(name, &index)) return 0;
    const CColumn& c = m_columns[index];
    *keyIndex = c.keyno != 0 ? c.keyIndex : 0;
    *xtype = c.xtype;
    return *keyIndex;
}

int CColumnDesc::FindColumnByColid(uint16_t colid, uint32_t* index) const {
    for (uint32_t i = 0; i < m_columns.size(); ++i) {
        if (m_columns[i].colid == colid) {
            *index = i;
            return 1;
        }
    }
    return 0;
}

int CColumnDesc::GetColumnNameById(uint16_t colid, const char16_t** name) const {
    uint32_t index = 0;
    if (!FindColumnByColid(colid, &index)) return 0;
    *name = m_columns[index].name;
    return 1;
}

int CColumnDesc::IsColumnFlagSet(uint32_t index) const {
    return index < m_columns.size() ? (m_columns[index].colstat & 1) : 0;
}

size_t CColDescHash::KeyHash::operator()(uint32_t key) const { return HashKey(key); }

CColDescHash::CColDescHash(DB* connection, const char* databaseName, CDBObject* dictionary)
    : m_db(connection),
      m_databaseName(std::string(databaseName != nullptr ? databaseName : "").substr(0, kMaxDatabaseNameChars)),
      m_dictionary(dictionary) {
    m_map.reserve(1001);
    m_serverVersion = GetInstanceMajorVer(connection);
    m_loaded = true;
}

CColDescHash::CColDescHash(const std::u16string& schemaFile, const char* databaseName, CDBObject* dictionary)
    : m_db(nullptr),
      m_databaseName(std::string(databaseName != nullptr ? databaseName : "").substr(0, kMaxDatabaseNameChars)),
      m_schemaFile(schemaFile.substr(0, kMaxSchemaPathChars)),
      m_fileMode(true),
      m_dictionary(dictionary) {
    m_map.reserve(1001);
    m_loaded = LoadFromFile() != 0;
}

CColDescHash::~CColDescHash() = default;

void CColDescHash::Store(uint32_t objectId, CColumnDesc* descriptor) { m_map[objectId].reset(descriptor); }

int CColDescHash::GetColumnDesc(uint32_t objectId, CColumnDesc** descriptor) {
    auto found = m_map.find(objectId);
    if (found != m_map.end()) {
        *descriptor = found->second.get();
        return 1;
    }
    if (m_fileMode) return 0;
    std::unique_ptr<CColumnDesc> desc;
    try {
        desc.reset(new CColumnDesc(m_db, m_serverVersion));
    } catch (const std::bad_alloc&) {
        SbxSetLastErrorMsg("new CColumnDesc returned NULL");
        return 0;
    }
    uint32_t alias = 0;
    const uint32_t loadId = m_dictionary != nullptr && m_dictionary->GetObjectAlias(objectId, &alias) ? alias : objectId;
    if (!desc->LoadFromServer(m_databaseName.c_str(), loadId)) return 0;
    if (desc->GetColCnt() == 0) {
        SbxSetLastErrorMsg("no columns found in syscolumns for this table id");
        return 0;
    }
    *descriptor = desc.get();
    Store(objectId, desc.release());
    return 1;
}

int CColDescHash::AddColumnDesc(uint32_t objectId, CColumnDesc** descriptor) {
    CColumnDesc* desc = nullptr;
    try {
        desc = new CColumnDesc(m_db, m_serverVersion);
    } catch (const std::bad_alloc&) {
        SbxSetLastErrorMsg("new CColumnDesc returned NULL");
        return 0;
    }
    Store(objectId, desc);
    *descriptor = desc;
    return 1;
}

int CColDescHash::LoadFromFile() {
    using namespace SchemaFile;
    CVlogMtf reader;
    int isTape = 0;
    if (!reader.OpenFile(m_schemaFile, "", &isTape)) return 0;
    if (!reader.IsOpened() || !reader.IsSchemaFile()) {
        SbxSetLastErrorMsg("Media header is not found in the file");
        return 0;
    }
    uint8_t record[kMaxRecordSize];
    for (;;) {
        char tag[4];
        int end = 0;
        if (!reader.NextSchemaStream(tag, &end)) return 0;
        if (end) return 1;
        if (std::memcmp(tag, kColumnTag, 4) != 0) continue;
        uint32_t length = 0;
        if (!reader.ReadSchemaRecord(record, sizeof record, &length, &end)) return 0;
        while (!end && length != 0) {
            if (length < kColumnHeadSize) {
                SbxSetLastErrorMsg("The schema file holds a damaged column record");
                return 0;
            }
            const uint32_t objectId = ByteIo::GetU32(record + kColumnObjectIdOffset);
            if (m_map.count(objectId) != 0) {
                SbxSetLastErrorMsg("The schema file holds the columns of a table in two runs");
                return 0;
            }
            std::unique_ptr<CColumnDesc> desc;
            try {
                desc.reset(new CColumnDesc(nullptr, m_serverVersion));
            } catch (const std::bad_alloc&) {
                SbxSetLastErrorMsg("new CColumnDesc returned NULL");
                return 0;
            }
            if (!desc->AddColumnsFromFile(reader, record, length, objectId)) return 0;
            if (desc->GetKeyColCnt() != 0 && !desc->BuildKeyDesc()) return 0;
            if (!desc->BuildLayout(0)) return 0;
            Store(objectId, desc.release());
            if (!reader.ReadSchemaRecord(record, sizeof record, &length, &end)) return 0;
        }
        return 1;
    }
}
