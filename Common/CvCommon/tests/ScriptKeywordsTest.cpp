// The script keywords that every runner shares: replacement in any letter
// case, other percent signs kept, and the values' rules.
#include <gtest/gtest.h>

#include "ScriptKeywords.h"

namespace {

using ScriptKeywords::Values;

TEST(ScriptKeywords, ReplacementTable) {
    // The database value holds a ] on purpose. Replace doubles it itself, giving Rep]]1 inside
    // brackets and outside them, and does not rely on CheckValues having refused such a name
    // before.
    const Values values = {{ScriptKeywords::kCreateSuffix, "_S1"},
                           {ScriptKeywords::kDatabase, "Rep]1"},
                           {ScriptKeywords::kRepoId, "42"}};
    // A percent sign that opens no keyword is copied alone, and the search goes on right behind
    // it. In "50% of %DATABASE%" the first sign must not pair with the second, or the keyword
    // would be missed. A known keyword without a value in the list stays in the text.
    struct Case {
        const char* line;
        const char* expected;
    } cases[] = {
        {"create table t%CORV_CREATE_SUFFIX% (i int)\n", "create table t_S1 (i int)\n"},
        {"t%corv_create_suffix% t%Corv_Create_Suffix%", "t_S1 t_S1"},
        {"use [%DATABASE%]", "use [Rep]]1]"},
        {"where id = %CORV_REPO_ID%", "where id = 42"},
        {"50% of %DATABASE%", "50% of Rep]]1"},
        {"%%DATABASE%%", "%Rep]]1%"},
        {"a stray % sign", "a stray % sign"},
        {"%CORV_REPO_SUFFIX% is not given", "%CORV_REPO_SUFFIX% is not given"},
        {"ends with %", "ends with %"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ScriptKeywords::Replace(c.line, values), c.expected) << c.line;
}

TEST(ScriptKeywords, ValuesThatCouldChangeTheSqlAreRefused) {
    struct Case {
        const char* keyword;
        // A std::string, not a pointer, since the name of 129 letters is built at run time and
        // must live as long as the table.
        std::string value;
        bool ok;
    } cases[] = {
        {ScriptKeywords::kDatabase, "corvrep", true},
        {ScriptKeywords::kDatabase, "", true},
        {ScriptKeywords::kDatabase, "a]b", false},
        {ScriptKeywords::kDatabase, "a;drop table x", false},
        {ScriptKeywords::kDatabase, "1db", false},
        {ScriptKeywords::kDatabase, std::string(129, 'a'), false},
        {ScriptKeywords::kOwner, "dbo", true},
        {ScriptKeywords::kOwner, "dbo.x", false},
        {ScriptKeywords::kCreateSuffix, "_ver232", true},
        {ScriptKeywords::kRepoSuffix, "_x');drop", false},
        {ScriptKeywords::kSchemaVersion, "2.0.0.0.0", true},
        {ScriptKeywords::kSchemaVersion, "'2.3.1005.176.0'", true},
        {ScriptKeywords::kSchemaVersion, "2.0'); drop", false},
        {ScriptKeywords::kSchemaVersion, "", false},
        {ScriptKeywords::kRepoId, "17", true},
        {ScriptKeywords::kRepoId, "17 or 1=1", false},
        {ScriptKeywords::kRepoId, "", false},
        {"%CORV_OTHER%", "x", false},
    };
    for (const Case& c : cases) {
        // One pair goes in at a time, so a refusal can only concern this row. An empty reason
        // means accepted. The database name may be empty, but a repository id or schema version
        // may not, and a keyword outside the known set is refused whatever its value.
        std::string reason = ScriptKeywords::CheckValues({{c.keyword, c.value}});
        EXPECT_EQ(reason.empty(), c.ok) << c.keyword << " = " << c.value << ": " << reason;
        if (!c.ok) {
            EXPECT_NE(reason.find(c.keyword), std::string::npos) << reason;
        }
    }
    // The percent signs belong to the keyword, and the letter case does not matter.
    EXPECT_TRUE(ScriptKeywords::IsKeyword("%database%"));
    EXPECT_FALSE(ScriptKeywords::IsKeyword("DATABASE"));
}

}  // namespace
