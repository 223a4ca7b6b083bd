/*
 * Checks the lookups that turn audit codes into stored ids and names. A table of cases drives
 * GetOpCodeId through one parameterised test, while two plain tests cover the object type mapping
 * with its names and the log operation text. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "OpCodes.h"

namespace {

struct OpCase {
    const char* name;
    uint32_t code;
    uint32_t objectType;
    int32_t expected;  // as the row handlers write it (signed decimal)
};

// Many ids are a base plus the mapped object type: 201 with type 17 gives 200 + 11 = 211, and 202
// with type 18 gives 300 + 12 = 312. A failed form lies 50 higher and shares the id, as 251 does
// with 201. Type 3 maps to 0xFFFF0000, so 200 more gives 0xFFFF00C8, which is -65336 when signed.
const OpCase kOpCases[] = {
    {"CreateTable", 201, 17, 211},
    {"FailedCreateTableSharesTheId", 251, 17, 211},
    {"TempSqlOfStatistics", 1804, 22, 6001},
    {"TempSqlOfTable", 1804, 17, 6011},
    {"CreateCommand1805AnyType", 1805, 3, 6014},
    {"CreateCommand1805Table", 1805, 17, 6014},
    {"Failed1805", 1855, 8, 6014},
    {"NoName103", 103, 9, 402},
    {"UnlistedCodeIsItsOwnId", 999, 4, 999},
    {"UnknownObjectTypeWrapsNegative", 201, 3, -65336},
    {"DropView", 202, 18, 312},
    {"AlterProcedure", 253, 8, 404},
    {"CreateDatabase", 101, 0, 202},
    {"Grant", 301, 0, 3000},
    {"LoginFailure", 1101, 0, 3020},
    {"FailedLogout", 1251, 0, 3021},
    {"CreateTempTrigger", 1501, 13, 509},
    {"CreateCommandOfIndex", 1803, 1, 4001},
    {"CreateDatabaseSql", 1801, 0, 4002},
    {"MonitoringStoppedError", 1754, 0, 1003},
    {"CodeOneAboveAFailedForm", 1856, 0, 1856},
    {"CreateObject", 1504, 17, 800},
};

class OpCodeTable : public ::testing::TestWithParam<OpCase> {};

TEST_P(OpCodeTable, GivesTheOperationId) {
    const OpCase& c = GetParam();
    EXPECT_EQ(static_cast<int32_t>(GetOpCodeId(c.code, c.objectType)), c.expected);
    // Compares the decimal text too: without the signed cast the wrapped id would print as
    // 4294901960.
    EXPECT_EQ(std::to_string(static_cast<int32_t>(GetOpCodeId(c.code, c.objectType))), std::to_string(c.expected));
}

// The name field becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OpCodeTable, ::testing::ValuesIn(kOpCases),
                         [](const ::testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

TEST(MapObjectType, FollowsTheTableAndMarksUnknownTypes) {
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 1},   {2, 2},   {5, 3},   {8, 4},   {9, 5},
                                                   {10, 6},  {11, 7},  {12, 8},  {13, 9},  {14, 10},
                                                   {17, 11}, {18, 12}, {19, 13}, {22, 14}, {3, 0xFFFF0000u},
                                                   {0, 0xFFFF0000u}};
    for (const auto& [code, mapped] : cases) EXPECT_EQ(MapObjectType(code), mapped) << code;
    EXPECT_STREQ(ObjectTypeName(11), "");
    // Takes the unmapped type: 22 itself, not the 14 it maps to.
    EXPECT_STREQ(ObjectTypeName(22), "STATISTICS");
    EXPECT_STREQ(ObjectTypeName(4), "OBJECT");
}

TEST(LogOperationId, ReadsTheOperationTextInAnyCase) {
    EXPECT_EQ(LogOperationId("INSERT"), 1u);
    EXPECT_EQ(LogOperationId("update"), 2u);
    EXPECT_EQ(LogOperationId("Delete"), 3u);
    // Text other than the three row operations gives 0.
    EXPECT_EQ(LogOperationId("BEGIN_XACT"), 0u);
    EXPECT_EQ(LogOperationId(""), 0u);
}

}  // namespace
