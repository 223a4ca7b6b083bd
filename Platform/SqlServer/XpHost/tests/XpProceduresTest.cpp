/*
 * Checks the two conversions at the edges of a procedure call: ToArgument turns a parameter from
 * the wire into a typed argument, and AppendCallResult turns the outcome of a call into results of
 * a reply. The first test runs a table of parameters through ToArgument. The second builds one
 * outcome by hand, with a message, a result set of two rows and an error, and expects three
 * results in that order. Neither test loads a procedure library or opens a connection.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "XpProcedures.h"

using namespace SqlStandin;
using namespace SqlStandin::Xp;

namespace {

// Gives the four bytes of v in the machine's own byte order, the raw form in which the rows below
// hold a SRVINT4 cell.
std::string Int4(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(XpProcedures, BatchValuesBecomeSqlServerTypes) {
    struct Case {
        const char* name;
        Wire::Param param;
        ArgKind kind;
        int32_t i;
        std::string bytes;
    };
    auto param = [](Wire::Value v, int16_t sqlType = 0) {
        Wire::Param p;
        p.value = std::move(v);
        p.sqlType = sqlType;
        return p;
    };
    // 4294967296 is 2^32, which 32 bits cannot hold, so it is expected as decimal text and not cut
    // to 0. Under SQL types -9 and -8 text goes from UTF-8 to UTF-16LE: 61 C3 A9 becomes 61 00 E9
    // 00. A blob keeps its bytes even under -9, so the odd length of three passes unchanged.
    const Case cases[] = {
        {"int", param(Wire::IntValue(-7)), ArgKind::Int, -7, ""},
        {"int beyond 32 bits", param(Wire::IntValue(4294967296LL)), ArgKind::VarChar, 0, "4294967296"},
        {"null", param(Wire::NullValue()), ArgKind::Null, 0, ""},
        {"varchar", param(Wire::TextValue("ab")), ArgKind::VarChar, 0, "ab"},
        {"nvarchar literal", param(Wire::TextValue("a\xc3\xa9"), -9), ArgKind::NVarChar, 0,
         std::string("a\0\xe9\0", 4)},
        {"wide char parameter", param(Wire::TextValue("x"), -8), ArgKind::NVarChar, 0, std::string("x\0", 2)},
        {"binary", param(Wire::BlobValue(std::string("\x01\x02", 2))), ArgKind::VarBinary, 0, "\x01\x02"},
        {"odd bytes for nvarchar", param(Wire::BlobValue("abc"), -9), ArgKind::NVarChar, 0, "abc"},
    };
    for (const Case& c : cases) {
        Argument a = ToArgument(c.param);
        EXPECT_EQ(a.kind, c.kind) << c.name;
        EXPECT_EQ(a.i, c.i) << c.name;
        EXPECT_EQ(a.bytes, c.bytes) << c.name;
    }
}

TEST(XpProcedures, CallResultInTheDriversTerms) {
    CallResult r;
    // Messages and result sets lie in separate lists, so the last field places a message among the
    // sets: 0 puts it before the first, 1 after it.
    r.messages.push_back({20001, 1, 0, false, "before the rows", 0});
    ResultSet rs;
    rs.columns = {{"n", SRVINT4, 4}, {"s", SRVBIGVARCHAR, 260}, {"w", SRVNVARCHAR, 40}, {"b", SRVBIGVARBINARY, 8}};
    rs.rows.push_back({Int4(5), std::string("pipe"), std::string("\xe9\0", 2), std::string("\x00\xff", 2)});
    rs.rows.push_back({std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    r.results.push_back(rs);
    r.messages.push_back({20001, 15, 1, true, "after the rows", 1});
    Wire::BatchReply out;
    AppendCallResult(r, out);
    ASSERT_EQ(out.results.size(), 3u);

    const Wire::Result& info = out.results[0];
    EXPECT_FALSE(info.error);
    ASSERT_EQ(info.diags.size(), 1u);
    EXPECT_EQ(info.diags[0].native, 20001);
    EXPECT_EQ(info.diags[0].severity, 1);
    EXPECT_EQ(info.diags[0].sqlState, "01000");
    EXPECT_EQ(info.diags[0].message, "before the rows");

    const Wire::Result& rows = out.results[1];
    ASSERT_TRUE(rows.hasRows);
    ASSERT_EQ(rows.columns.size(), 4u);
    EXPECT_EQ(rows.columns[0].sqlType, 4);
    EXPECT_EQ(rows.columns[1].sqlType, 12);
    EXPECT_EQ(rows.columns[1].size, 260u);
    // The width of 40 given for "w" counts bytes; the reply counts characters of two bytes, hence
    // 20.
    EXPECT_EQ(rows.columns[2].sqlType, -9);
    EXPECT_EQ(rows.columns[2].size, 20u);
    EXPECT_EQ(rows.columns[3].sqlType, -3);
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0][0].kind, Wire::ValueKind::Int);
    EXPECT_EQ(rows.rows[0][0].i, 5);
    EXPECT_EQ(rows.rows[0][1].bytes, "pipe");
    EXPECT_EQ(rows.rows[0][2].bytes, "\xc3\xa9");
    EXPECT_EQ(rows.rows[0][3].kind, Wire::ValueKind::Blob);
    EXPECT_EQ(rows.rows[0][3].bytes, std::string("\x00\xff", 2));
    for (const Wire::Value& v : rows.rows[1]) EXPECT_EQ(v.kind, Wire::ValueKind::Null);

    const Wire::Result& error = out.results[2];
    EXPECT_TRUE(error.error);
    ASSERT_EQ(error.diags.size(), 1u);
    EXPECT_EQ(error.diags[0].sqlState, "42000");
    EXPECT_EQ(error.diags[0].severity, 15);
    EXPECT_EQ(error.diags[0].state, 1);
}

}  // namespace
