// Salvage of a table's rows as INSERT statements from the stand-in's full
// and differential backups: the statements of the newest pages, the
// identity columns' values with identity_insert around them, an unknown
// table's script of the byte-order mark alone, and quoted names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CodePage.h"
#include "DataSetImage.h"
#include "CvException.h"
#include "SalvageServed.h"
#include "SorbexFrame.h"
#include "salvage.h"

namespace {

using SorbexTesting::DataSetImageTest;

class SalvageTest : public DataSetImageTest {
protected:
    static std::vector<std::string> ScriptLines(const std::string& path, bool* bomOnly = nullptr) {
        return SorbexTesting::ScriptLines(path, bomOnly);
    }
    int Salvage(const std::vector<std::string>& files, const char16_t* table, const std::string& script,
                int32_t* rows) {
        std::vector<const char*> names;
        for (const std::string& f : files) names.push_back(f.c_str());
        CSalvage salvage("T", names.data(), static_cast<uint32_t>(names.size()), m_dictionary.get(), m_columns.get());
        return salvage.SalvageFromDataSet(script.c_str(), table, 1, 0, rows);
    }
};

TEST_F(SalvageTest, FromTwoFullBackupsAndANewerDifferential) {
    ASSERT_TRUE(Build("database T\nvlf size=1MB\n"
                      "table odd]name owner=dbo\ncolumn odd]name id int\ncolumn odd]name note varchar(20) null\n"
                      "begin A\nrow insert A odd]name as=r1 id=1 note=one\nrow insert A odd]name as=r2 id=2 note=it's\n"
                      "commit A\nbackup database full1.bak time=2026-01-01T10:00:00\n"
                      "begin B\nrow insert B odd]name as=r3 id=3 note=NULL\ncommit B\n"
                      "backup database full2.bak time=2026-01-02T10:00:00\n"
                      "begin C\nrow update C odd]name r1 note=uno\ncommit C\n"
                      "backup diff diff.bak time=2026-01-03T10:00:00\n"
                      "begin D\nrow insert D odd]name as=r4 id=4 note=late\ncommit D\n"))
        << m_err;
    MakeSystemColumnCache();
    const std::string script = Path("salvage.sql");
    int32_t rows = -1;
    ASSERT_EQ(Salvage({Path("full1.bak"), Path("diff.bak"), Path("full2.bak")}, u"odd]name", script, &rows), 1)
        << SbxGetLastErrorMsg();
    std::vector<std::string> lines = ScriptLines(script);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "insert into [odd]]name] ([id], [note]) values (1, 'uno')",
                         "insert into [odd]]name] ([id], [note]) values (2, 'it''s')",
                         "insert into [odd]]name] ([id], [note]) values (3, NULL)",
                     }));
    EXPECT_EQ(rows, 3);
}

TEST_F(SalvageTest, UnknownTableGivesTheByteOrderMarkAlone) {
    ASSERT_TRUE(Build("database T\nvlf size=1MB\ntable a\ncolumn a id int\n"
                      "begin A\nrow insert A a id=1\ncommit A\nbackup database full.bak\n"))
        << m_err;
    MakeSystemColumnCache();
    const std::string script = Path("none.sql");
    int32_t rows = -1;
    ASSERT_EQ(Salvage({Path("full.bak")}, u"nosuchtable", script, &rows), 1) << SbxGetLastErrorMsg();
    bool bomOnly = false;
    EXPECT_TRUE(ScriptLines(script, &bomOnly).empty());
    EXPECT_TRUE(bomOnly);
    EXPECT_EQ(rows, 0);
}

TEST_F(SalvageTest, IdentityValuesAreInsertedWithIdentityInsertOn) {
    ASSERT_TRUE(Build("database T\nvlf size=1MB\ntable t\ncolumn t id int identity=10,5\ncolumn t v smallint\n"
                      "begin A\nrow insert A t v=1\nrow insert A t v=2\ncommit A\nbackup database full.bak\n"))
        << m_err;
    MakeSystemColumnCache();
    const std::string script = Path("identity.sql");
    int32_t rows = -1;
    ASSERT_EQ(Salvage({Path("full.bak")}, u"t", script, &rows), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(ScriptLines(script), (std::vector<std::string>{
                                       "set identity_insert [t] on",
                                       "insert into [t] ([id], [v]) values (10, 1)",
                                       "insert into [t] ([id], [v]) values (15, 2)",
                                       "set identity_insert [t] off",
                                   }));
    EXPECT_EQ(rows, 2);
}

TEST_F(SalvageTest, FailuresLeaveTheirText) {
    ASSERT_TRUE(Build("database T\nvlf size=1MB\ntable a\ncolumn a id int\n"
                      "begin A\nrow insert A a id=1\ncommit A\nbackup log only.trn\n"))
        << m_err;
    MakeSystemColumnCache();
    std::vector<const char*> names = {nullptr};
    const std::string log = Path("only.trn");
    names[0] = log.c_str();
    try {
        CSalvage salvage("T", names.data(), 1, m_dictionary.get(), m_columns.get());
        ADD_FAILURE() << "a data set of log backups is refused";
    } catch (const CvAppException& e) {
        EXPECT_STREQ(e.GetMessage(), "There are no available full database backup sets. At least one full database "
                                     "backup must be provided as input.");
    }
}

}  // namespace
