// Key texts and character values over any bytes: the input's first bytes
// choose a column (type, precision, scale, collation), the rest is a key
// value's text as Sbx_SetKey hands it to the row history, and the stored
// bytes of a value. A text that parses reads back through the formatter
// and parses to the same bytes; stored text of the collation's code page
// is formatted in every form and compared under the collation.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QuietLogger.h"
#include "rows/column.h"
#include "rows/format.h"

namespace {

const uint8_t kTypes[] = {XType::kTinyInt,  XType::kSmallInt,  XType::kInt,           XType::kBigInt,
                          XType::kMoney,    XType::kSmallMoney, XType::kReal,         XType::kFloat,
                          XType::kDecimal,  XType::kNumeric,   XType::kDateTime,      XType::kSmallDateTime,
                          XType::kUniqueIdentifier, XType::kBinary, XType::kVarBinary, XType::kBit,
                          XType::kVarChar,  XType::kChar,      XType::kNVarChar,      XType::kNChar};
const char16_t* const kCollations[] = {u"SQL_Latin1_General_CP1_CI_AS", u"Cyrillic_General_CI_AS", u"Polish_CS_AS",
                                       u"Japanese_CI_AS", u"Chinese_PRC_CI_AS", u"Korean_Wansung_BIN",
                                       u"Thai_CI_AI", u"Latin1_General_BIN", u"Georgian_Modern_Sort_CI_AS"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    CColumn column;
    column.name = u"c";
    column.xtype = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    column.xprec = static_cast<uint8_t>(data[1] % 39);
    column.xscale = static_cast<uint8_t>(column.xprec == 0 ? 0 : data[2] % (column.xprec + 1));
    column.length = 8000;
    ParseCollationName(kCollations[data[3] % (sizeof kCollations / sizeof kCollations[0])], &column.locale,
                       &column.caseSensitive, &column.accentSensitive, &column.binary);
    // Copies of exactly the rest's length.
    const std::vector<uint8_t> rest(data + 4, data + size);
    const std::string text(rest.begin(), rest.end());
    std::vector<uint8_t> bytes;
    char out[16384];
    if (ParseValueText(column, text.data(), static_cast<uint32_t>(text.size()), &bytes)) {
        uint8_t type = column.xtype;
        if (FormatColumnValue(column, bytes.data(), static_cast<uint32_t>(bytes.size()), out, sizeof out, 0, 0,
                              &type)) {
            std::vector<uint8_t> again;
            if (!ParseValueText(column, out, static_cast<uint32_t>(std::strlen(out)), &again) || again != bytes)
                __builtin_trap();
        }
        CompareKeyValue(bytes.data(), static_cast<uint32_t>(bytes.size()), bytes.data(),
                        static_cast<uint32_t>(bytes.size()), column);
    }
    for (int form : {kValueTextNarrow, kValueTextWide, kValueTextUtf8}) {
        uint8_t type = column.xtype;
        FormatColumnValue(column, rest.data(), static_cast<uint32_t>(rest.size()), out, sizeof out, form, 0, &type);
        CodePageText(ColumnCodePage(column), rest.data(), static_cast<uint32_t>(rest.size()), form, out, sizeof out);
    }
    const uint32_t half = static_cast<uint32_t>(rest.size() / 2);
    CompareKeyValue(rest.data(), half, rest.data() + half, static_cast<uint32_t>(rest.size()) - half, column);
    return 0;
}
