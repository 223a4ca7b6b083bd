/*
 * Checks how a SQL Server collation name becomes a MssqlCollation and how that object then orders
 * UTF-16 strings. GetMssqlCollation turns a name into a binary mark, a locale and a set of ignore
 * flags, and the compare overloads work from those three values. The stripping of code page
 * designators and the language lookup are also tested on their own. Names that cannot be parsed
 * end in a CvAppException, a locale comparison that fails in a CvAssertException. The tests share
 * constant tables and no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "Collation.h"
#include "CodePage.h"
#include "CvException.h"

namespace {

std::string Narrow(const std::u16string& s) { return Utf16ToAnsi(s); }

// The full set of ignore flags, which is what a name without any sensitivity suffix ends up with.
constexpr DWORD kAll = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;

struct NameCase {
    std::u16string name;
    bool binary;
    // Compared whole, because some rows, such as 0x1040E, carry bits above the low sixteen.
    DWORD locale;
    // For ordinary names this is kAll less one flag per sensitive suffix: _CS takes away
    // NORM_IGNORECASE, _AS NORM_IGNORENONSPACE, _KS NORM_IGNOREKANATYPE and _WS NORM_IGNOREWIDTH.
    // Japanese_CS_AS_KS_WS therefore ends at 0, and Japanese_CI_AS_KS keeps case and width.
    DWORD flags;
};

const NameCase kNames[] = {
    {u"Latin1_General_BIN", true, 0, 0},
    {u"SQL_Latin1_General_CP850_BIN", true, 0, 0},
    {u"Japanese_BIN", true, 0, 0},
    {u"SQL_Latin1_General_CP1254_CS_AS", false, 0x41F, 0x30000},  // exceptional table
    {u"SQL_Latin1_General_CP1254_CI_AS", false, 0x41F, 0x30001},
    {u"SQL_AltDiction_CP1253_CS_AS", false, 0x409, 0x30001},
    {u"SQL_Latin1_General_CP1_CI_AS", false, 0x409, NORM_IGNORECASE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"SQL_Latin1_General_CP1_CS_AS", false, 0x409, NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"SQL_Latin1_General_Pref_CP1_CI_AS", false, 0x409, NORM_IGNORECASE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"SQL_Latin1_General_CP1_CI_AI", false, 0x409, kAll},
    {u"SQL_EBCDIC037_CP1_CS_AS", false, 0x409, NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"SQL_1xCompat_CP850_CI_AS", false, 0x409, NORM_IGNORECASE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"SQL_Scandinavian_Pref_CP850_CI_AS", false, 0x40B, NORM_IGNORECASE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"Cyrillic_General_CI_AS", false, 0x419, NORM_IGNORECASE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"Japanese_CS_AS_KS_WS", false, 0x411, 0},
    {u"Japanese_CI_AS_KS", false, 0x411, NORM_IGNORECASE | NORM_IGNOREWIDTH},
    {u"Japanese_CI_AI", false, 0x411, kAll},
    {u"Latin1_General_CS_AI", false, 0x409, NORM_IGNORENONSPACE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"Chinese_PRC_Stroke_CI_AS", false, 0x20804, NORM_IGNORECASE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"Hungarian_Technical_CI_AS", false, 0x1040E, NORM_IGNORECASE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH},
    {u"Latin1_General", false, 0x409, kAll},  // no suffix keeps every ignore flag
};

TEST(CollationTest, ParsesCollationNames) {
    for (const NameCase& c : kNames) {
        MssqlCollation collation = GetMssqlCollation(c.name);
        EXPECT_EQ(collation.binary, c.binary) << Narrow(c.name);
        EXPECT_EQ(collation.locale, c.locale) << Narrow(c.name);
        EXPECT_EQ(collation.flags, c.flags) << Narrow(c.name);
    }
}

// The message quotes what is left of the name when parsing gives up, so each row also shows how
// far it got: Klingon_CI_AS has lost both suffixes, while a trailing _X blocks them and only the
// SQL_ prefix is gone.
TEST(CollationTest, UnknownLanguagePartsThrow) {
    struct Case {
        std::u16string name;
        const char* message;
    } cases[] = {
        // No suffix test matches lower case, so the whole name is left.
        {u"sql_latin1_general_cp1_ci_as", "Unrecognized collation: sql_latin1_general_cp1_ci_as"},
        {u"Klingon_CI_AS", "Unrecognized collation: Klingon"},
        // Suffixes are tested once each, in the reverse of SQL Server's order.
        {u"Latin1_General_AS_CI", "Unrecognized collation: Latin1_General_AS"},
        {u"Latin1_General_BIN2", "Unrecognized collation: Latin1_General_BIN2"},
        {u"SQL_Latin1_General_CP1_CI_AS_X", "Unrecognized collation: Latin1_General_CP1_CI_AS_X"},
        {u"", "Unrecognized collation: "},
    };
    for (const Case& c : cases) {
        try {
            GetMssqlCollation(c.name);
            // Without this line a name that is accepted by mistake would pass the test silently.
            ADD_FAILURE() << "no exception for " << Narrow(c.name);
        } catch (const CvAppException& e) {
            EXPECT_STREQ(e.GetMessage(), c.message);
        }
    }
}

// A designator is _CP with any number of digits, even none, at the very end of the name. CP1 lacks
// the underscore and X_CP12a ends in a letter, so both stay, while _CP850 leaves an empty name.
TEST(CollationTest, StripsCodePageDesignators) {
    struct Case {
        std::u16string in;
        bool stripped;
        std::u16string out;
    } cases[] = {
        {u"Latin1_General_CP1", true, u"Latin1_General"},
        {u"Latin1_General_CP1252", true, u"Latin1_General"},
        {u"Latin1_General_CP", true, u"Latin1_General"},
        {u"_CP850", true, u""},
        {u"EBCDIC037", false, u"EBCDIC037"},
        {u"CP1", false, u"CP1"},
        {u"ab", false, u"ab"},
        {u"", false, u""},
        {u"X_CP12a", false, u"X_CP12a"},
        {u"Latin1_General_Pref", false, u"Latin1_General_Pref"},
    };
    for (const Case& c : cases) {
        // The function edits its argument in place, so it gets a copy and the row stays intact for
        // the failure text. Rows that expect false also check that the name was left alone.
        std::u16string name = c.in;
        EXPECT_EQ(stripCodePage(&name), c.stripped) << Narrow(c.in);
        EXPECT_EQ(name, c.out) << Narrow(c.in);
    }
}

TEST(CollationTest, LooksUpLanguagePartsExactly) {
    EXPECT_EQ(lookupCollation(u"Latin1_General"), 0x409u);
    EXPECT_EQ(lookupCollation(u"Georgian_Modern_sort"), 0x10437u);
    // 0 means not found. Case and trailing blanks count, so a caller has to strip the name down to
    // the exact table spelling first.
    EXPECT_EQ(lookupCollation(u"latin1_general"), 0u);
    EXPECT_EQ(lookupCollation(u"Latin1_General "), 0u);
    EXPECT_EQ(lookupCollation(u""), 0u);
}

TEST(CollationTest, EveryTableLocaleCompares) {
    // The row with a null name ends the table and must stay last, as rows behind it would not be
    // visited.
    for (const CollationName* row = g_collations; row->name; ++row) {
        MssqlCollation ci(false, row->locale, NORM_IGNORECASE | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH);
        // The inner check judges the result and the outer one catches an exception from compare,
        // so a locale that cannot be compared is reported by its row name and the loop goes on.
        EXPECT_NO_THROW(EXPECT_EQ(ci.compare(u"abc", u"ABC"), 0) << Narrow(row->name)) << Narrow(row->name);
        MssqlCollation cs(false, row->locale, 0);
        EXPECT_NO_THROW(EXPECT_NE(cs.compare(u"abc", u"ABC"), 0) << Narrow(row->name)) << Narrow(row->name);
    }
    for (const WeirdCollation& row : g_weirdCollations) {
        MssqlCollation c = GetMssqlCollation(row.name);
        // Only the absence of an exception is required here; the order of the two letters is left
        // open.
        EXPECT_NO_THROW(c.compare(u"a", u"b")) << Narrow(row.name);
    }
}

struct CompareCase {
    const char* what;
    std::u16string collation;
    std::u16string a;
    std::u16string b;
    // Exactly -1, 0 or 1, since the test compares for equality and negates the value for the
    // swapped call.
    int expected;
};

const CompareCase kCompares[] = {
    {"binary prefix first", u"Latin1_General_BIN", u"ab", u"abc", -1},
    {"binary by code unit", u"Latin1_General_BIN", u"b", u"abc", 1},
    {"binary equal", u"Latin1_General_BIN", u"abc", u"abc", 0},
    {"binary case counts", u"Latin1_General_BIN", u"ABC", u"abc", -1},
    {"binary units compare unsigned", u"Latin1_General_BIN", u"\uFFFF", u"a", 1},
    {"case-insensitive equal", u"Latin1_General_CI_AS", u"ABC", u"abc", 0},
    {"case-insensitive order", u"Latin1_General_CI_AS", u"abc", u"ABD", -1},
    {"case-sensitive", u"Latin1_General_CS_AS", u"abc", u"ABC", -1},
    {"accent-sensitive", u"SQL_Latin1_General_CP1_CI_AS", u"r\u00E9sum\u00E9", u"resume", 1},
    {"accent-insensitive", u"SQL_Latin1_General_CP1_CI_AI", u"r\u00E9sum\u00E9", u"RESUME", 0},
    {"Turkish dotless i", u"Turkish_CI_AS", u"I", u"i", -1},
    {"Turkish from the exceptional table", u"SQL_Latin1_General_CP1254_CI_AS", u"\u0130", u"i", 0},
    {"Finnish a-ring after z", u"Finnish_Swedish_CI_AI", u"\u00E5", u"z", 1},
    {"Japanese kana insensitive", u"Japanese_CI_AS", u"\u3042", u"\u30A2", 0},
    {"Japanese kana sensitive", u"Japanese_CI_AS_KS", u"\u3042", u"\u30A2", -1},
    {"width insensitive", u"Latin1_General_CI_AS", u"\uFF21", u"a", 0},
    {"width sensitive", u"Latin1_General_CI_AS_WS", u"\uFF21", u"a", 1},
};

TEST(CollationTest, ComparesInEveryForm) {
    for (const CompareCase& c : kCompares) {
        MssqlCollation collation = GetMssqlCollation(c.collation);
        EXPECT_EQ(collation.compare(c.a, c.b), c.expected) << c.what;
        EXPECT_EQ(collation.compare(c.a.c_str(), c.b.c_str()), c.expected) << c.what << " (NUL-terminated)";
        EXPECT_EQ(collation.compare(c.a.data(), static_cast<unsigned>(c.a.size()), c.b.data(),
                                    static_cast<unsigned>(c.b.size())),
                  c.expected)
            << c.what << " (counted)";
        // Swapping the operands must flip the sign and leave 0 as it is, which catches a
        // comparison that favours one side.
        EXPECT_EQ(collation.compare(c.b, c.a), -c.expected) << c.what << " (swapped)";
    }
}

TEST(CollationTest, CountedFormsIncludeEmbeddedNuls) {
    MssqlCollation binary = GetMssqlCollation(u"Latin1_General_BIN");
    // The explicit length is needed, as a string built from the bare literal would end at the NUL.
    std::u16string a(u"a\0b", 3), b(u"a\0c", 3);
    EXPECT_EQ(binary.compare(a, b), -1);
    EXPECT_EQ(binary.compare(a.data(), 3, b.data(), 3), -1);
    EXPECT_EQ(binary.compare(a.c_str(), b.c_str()), 0) << "the NUL-terminated form stops at the NUL";
    // Here "a" meets "a" plus NUL: the NUL counts as a unit, so the shorter operand is a prefix
    // and sorts first.
    EXPECT_EQ(binary.compare(a.data(), 1, b.data(), 2), -1);
}

TEST(CollationTest, DefaultIsBinary) {
    MssqlCollation collation;
    EXPECT_TRUE(collation.binary);
    EXPECT_EQ(collation.locale, 0u);
    EXPECT_EQ(collation.flags, 0u);
    // Tells binary order from language order: 0x61 is above 0x42, while a dictionary order would
    // put a before B.
    EXPECT_EQ(collation.compare(u"a", u"B"), 1);
}

TEST(CollationTest, FailedLocaleComparisonIsAnAssertion) {
    MssqlCollation unknown(false, 0x1234, 0);
    try {
        unknown.compare(u"a", u"b");
        ADD_FAILURE() << "no assertion";
    } catch (const CvAssertException& e) {
        // The message is the text of the asserted condition, so renaming the variable in compare
        // changes what is expected here.
        EXPECT_STREQ(e.GetMessage(), "compareResult != 0");
        // Searches for the file name only, because the path in front of it depends on the build.
        EXPECT_NE(std::string(e.GetFile()).find("Collation.cpp"), std::string::npos);
    }
}

}  // namespace
