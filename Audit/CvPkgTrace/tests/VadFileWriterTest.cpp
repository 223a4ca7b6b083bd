#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "CvException.h"
#include "PkgTraceTestSupport.h"
#include "TestSupport.h"

namespace {

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.SetDataFileDirectory(Path(dir.path()));
        ASSERT_TRUE(config.AddDatabase(5, 7, u"Sales", kCaseInsensitive));
        ASSERT_TRUE(config.AddDatabase(9, 8, u"Stock", kCaseInsensitive));
        ASSERT_TRUE(config.AddDatabase(40000, 9, u"Big", kCaseInsensitive));
    }
    std::string Selects(const std::string& name) const { return dir / ("Selects/" + name); }
    TempDir dir;
    TestConfig config;
    RecordingStatus status;
    SYSTEMTIME time{2026, 12, 4, 17, 5, 40, 7, 123};
};

TEST_F(WriterTest, SelectOverTwoDatabasesGivesOneRowInEachFile) {
    VadFileWriter w(&config, &status);
    w.Begin();
    w.Select(51, &time, true, u"select 1", {{5, 100}, {5, 7}, {9, 3}});
    w.End();
    EXPECT_EQ(status.calls, (std::vector<std::string>{"Begin", "Create Selects\\Vantrel-SRV_INST-Sales-0001.vad 5",
                                                      "Create Selects\\Vantrel-SRV_INST-Stock-0001.vad 9",
                                                      "Complete Selects\\Vantrel-SRV_INST-Sales-0001.vad",
                                                      "Complete Selects\\Vantrel-SRV_INST-Stock-0001.vad", "End"}));
    VadContents sales = ReadVad(Selects("Vantrel-SRV_INST-Sales-0001.vad"));
    ASSERT_TRUE(sales.ok);
    EXPECT_EQ(sales.server, "SRV\\INST");
    EXPECT_EQ(sales.database, "Sales");
    EXPECT_EQ(sales.repository, "-");
    EXPECT_EQ(sales.firstId, "0");
    EXPECT_EQ(sales.lastId, "0");
    ASSERT_EQ(sales.rows.size(), 1u);
    const std::string& row = sales.rows[0].bytes;
    EXPECT_EQ(sales.rows[0].type, 13u);
    EXPECT_EQ(RowU32(row, 0), 51u);
    EXPECT_EQ(row[20], 1);
    EXPECT_EQ(RowText(row), "select 1");
    EXPECT_EQ(RowObjects(row), (std::vector<uint32_t>{7, 100}));
    EXPECT_EQ(row.size(), 25u + 8 + 4 + 8);
    SYSTEMTIME read;
    std::memcpy(&read, row.data() + 4, 16);
    EXPECT_EQ(read.wYear, 2026);
    EXPECT_EQ(read.wDayOfWeek, 4);
    EXPECT_EQ(read.wMilliseconds, 123);
    VadContents stock = ReadVad(Selects("Vantrel-SRV_INST-Stock-0001.vad"));
    ASSERT_EQ(stock.rows.size(), 1u);
    EXPECT_EQ(RowObjects(stock.rows[0].bytes), (std::vector<uint32_t>{3}));
}

TEST_F(WriterTest, NextRunTakesTheNextNumber) {
    for (int run = 0; run < 2; ++run) {
        VadFileWriter w(&config, &status);
        w.Begin();
        w.Select(51, &time, false, u"select 1", {{5, 1}});
        w.End();
    }
    EXPECT_TRUE(std::filesystem::exists(Selects("Vantrel-SRV_INST-Sales-0001.vad")));
    EXPECT_TRUE(std::filesystem::exists(Selects("Vantrel-SRV_INST-Sales-0002.vad")));
}

TEST_F(WriterTest, ExecuteRowNamesTheProcedure) {
    VadFileWriter w(&config, &status);
    w.Begin();
    w.Execute(52, &time, false, u"exec [my proc]", u"Sales", u"dbo", u"my proc");
    w.Execute(52, &time, false, u"exec x", u"Unknown", u"dbo", u"p");  // dropped
    w.Execute(53, &time, false, u"exec y", u"sales", u"", u"a\"b");
    w.End();
    VadContents sales = ReadVad(Selects("Vantrel-SRV_INST-Sales-0001.vad"));
    ASSERT_EQ(sales.rows.size(), 2u);
    EXPECT_EQ(sales.rows[0].type, 17u);
    EXPECT_EQ(RowText(sales.rows[0].bytes), "-- Sales.dbo.\"my proc\"\nexec [my proc]");
    EXPECT_EQ(sales.rows[0].bytes.size(), 25u + RowText(sales.rows[0].bytes).size()) << "no object-id part";
    EXPECT_EQ(RowText(sales.rows[1].bytes), "-- sales.\"\".\"a\"\"b\"\nexec y");
    EXPECT_EQ(status.calls.size(), 4u) << "one file only";
}

TEST_F(WriterTest, OperationRowFieldsAndTheCommonFile) {
    VadFileWriter w(&config, &status);
    w.Begin();
    w.Operation(40000, 81, &time, false, 281, 9, u"Big", u"dbo", 200, u"Stock", u"TRUNCATE TABLE Stock");
    w.Operation(0, 82, &time, true, 3026, -1, u"", u"", 0, u"", u"SET CONTEXT_INFO 0x00");
    w.End();
    VadContents big = ReadVad(Selects("Vantrel-SRV_INST-Big-0001.vad"));
    ASSERT_EQ(big.rows.size(), 1u);
    EXPECT_EQ(big.rows[0].type, 8u);
    EXPECT_EQ(RowFields(big.rows[0].bytes),
              (std::vector<std::string>{"0", "281", "0", "2026-12-17 05:40:07.123", "2026-12-17 05:40:07.123",
                                        "TRUNCATE TABLE Stock", "1", "81", "9", "Big", "200", "0", "Stock", "dbo", "",
                                        "", ""}));
    VadContents common = ReadVad(Selects("Vantrel-SRV_INST-common-0001.vad"));
    ASSERT_EQ(common.rows.size(), 1u);
    EXPECT_EQ(common.database, "");
    std::vector<std::string> f = RowFields(common.rows[0].bytes);
    ASSERT_EQ(f.size(), 17u);
    EXPECT_EQ(f[6], "0");
    EXPECT_EQ(f[8], "4294967295") << "the 16-bit id sign-extended";
    EXPECT_EQ(status.calls[1], "Create Selects\\Vantrel-SRV_INST-Big-0001.vad 40000");
    EXPECT_EQ(status.calls[2], "Create Selects\\Vantrel-SRV_INST-common-0001.vad 0");
}

TEST_F(WriterTest, GapAloneAndEmptyRunCreateNoFile) {
    VadFileWriter w(&config, &status);
    w.Begin();
    w.AuditGap(u"gap");
    w.Select(1, &time, false, u"select 1", {});
    w.End();
    EXPECT_EQ(status.calls, (std::vector<std::string>{"Begin", "End"}));
    EXPECT_FALSE(std::filesystem::exists(Selects(""))) << "not even the directory";
}

TEST(VadFileName, CleaningKeepsTheFileInTheDirectory) {
    struct Case {
        const char16_t* in;
        const char* out;
    } cases[] = {
        {u"SRV\\INST", "SRV_INST"},
        {u"..\\..\\etc", ".._.._etc"},
        {u"a/b:c*d?e\"f<g>h|i[j]k{l}m", "a_b_c_d_e_f_g_h_i_j_k_l_m"},
        {u"  \ttrim me \r\n  ", "_trim me __"},  // control characters become '_' before the trim
        {u"tab\tinside", "tab_inside"},
        {u"\u00e9t\u00e9", "_t_"},
    };
    for (const Case& c : cases) EXPECT_EQ(Narrow(CleanFileNamePart(c.in)), c.out) << c.out;
}

TEST_F(WriterTest, HostileDatabaseNameStaysInSelects) {
    ASSERT_TRUE(config.AddDatabase(11, 12, u"../../escape", kCaseInsensitive));
    VadFileWriter w(&config, &status);
    w.Begin();
    w.Select(1, &time, false, u"select 1", {{11, 1}});
    w.End();
    EXPECT_TRUE(std::filesystem::exists(Selects("Vantrel-SRV_INST-.._.._escape-0001.vad")));
}

TEST_F(WriterTest, FileThatCannotBeCreatedThrowsAndNothingIsRegistered) {
    // A file where the Selects directory should be.
    { std::ofstream(dir / "Selects") << "x"; }
    VadFileWriter w(&config, &status);
    w.Begin();
    EXPECT_THROW(w.Select(1, &time, false, u"select 1", {{5, 1}}), CvException);
    EXPECT_EQ(status.calls, (std::vector<std::string>{"Begin"}));
}

}  // namespace
