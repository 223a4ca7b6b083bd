// Values as SQL Server 2000 holds and shows them: DATALENGTH and LEN by
// the type of their argument, the text forms a datetime is read from and
// the CONVERT styles it is written in, INSERT ... SELECT and UPDATE values
// fitted to their columns, local variables holding their type's value,
// @@DBTS following the timestamps written, + on binary values, and SET
// DATEFORMAT's order of a numeric date.
#include "LiveImageFixture.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

class SqlStandinEngineValueForms : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ok("use audited");
    }
    // The first value of the batch's last result, run in `database` when
    // one is named.
    Wire::Value Scalar(const std::string& sql, const std::string& database = std::string()) {
        Wire::BatchReply r = Ok(database.empty() ? sql : "use " + database + " " + sql + " use audited");
        auto sets = RowSets(r);
        if (sets.empty() || sets.back()->rows.empty() || sets.back()->rows[0].empty()) return Wire::Value();
        return sets.back()->rows[0][0];
    }
    // The first row of the batch's last result, each value as ShowValue
    // shows it.
    std::vector<std::string> Row(const std::string& sql) {
        Wire::BatchReply r = Ok(sql);
        auto sets = RowSets(r);
        std::vector<std::string> out;
        if (sets.empty() || sets.back()->rows.empty()) return out;
        for (const Wire::Value& v : sets.back()->rows[0]) out.push_back(ShowValue(v));
        return out;
    }
    // The first error of a batch that must fail.
    Wire::Diag Error(const std::string& sql) {
        Wire::BatchReply r = Exec(sql);
        const Wire::Diag* e = FirstError(r);
        if (!e) {
            ADD_FAILURE() << sql << " gave no error";
            return Wire::Diag();
        }
        return *e;
    }
};

TEST_F(SqlStandinEngineValueForms, DatalengthAndLenCountAsTheArgumentsTypeHoldsIt) {
    Ok("create table typed (c char(10) NULL, v varchar(10) NULL, nc nchar(5) NULL, nv nvarchar(5) NULL, tx text NULL, "
       "ntx ntext NULL, b binary(4) NULL, vb varbinary(4) NULL, d datetime NULL, sd smalldatetime NULL, i int NULL, "
       "si smallint NULL, ti tinyint NULL, bi bigint NULL, bt bit NULL, m money NULL, sm smallmoney NULL, f float NULL, "
       "r real NULL, dc decimal(10,2) NULL, dn numeric(5) NULL, wide nvarchar(5) NULL, lat varchar(5) NULL, "
       "nothing nvarchar(5) NULL)");
    Ok("insert into typed values ('ab', 'ab ', N'ab', N'a\xc3\xbc', 'abc', N'abc', 0x01, 0x0102, '2024-01-02 10:00', "
       "'2024-01-02 10:00', 1, 2, 3, 4, 1, 5.5, 6.5, 7.5, 8.5, 9.25, 10, N'\xf0\x9f\x98\x80', '\xc3\xbc', NULL)");
    struct Case {
        const char* expression;
        const char* datalength;  // ShowValue of DATALENGTH(expression)
        const char* len;         // of LEN(expression); nullptr: not asked
    } cases[] = {
        // Columns: the fixed types by their size, character types by the
        // characters they hold (national ones two bytes each), char and
        // nchar with their padding, which LEN leaves out.
        {"c", "10", "2"},        {"v", "3", "2"},        {"nc", "10", "2"},      {"nv", "4", "2"},
        {"tx", "3", "3"},        {"ntx", "6", "3"},      {"b", "4", nullptr},    {"vb", "2", nullptr},
        {"d", "8", "19"},        {"sd", "4", "19"},      {"i", "4", "1"},        {"si", "2", nullptr},
        {"ti", "1", nullptr},    {"bi", "8", nullptr},   {"bt", "1", nullptr},   {"m", "8", nullptr},
        {"sm", "4", nullptr},    {"f", "8", nullptr},    {"r", "4", nullptr},    {"dc", "9", nullptr},
        {"dn", "5", nullptr},    {"nothing", "NULL", "NULL"},
        // A character beyond the Basic Multilingual Plane is two UTF-16
        // units; a varchar character of the code page is one byte.
        {"wide", "4", "2"},      {"lat", "1", "1"},
        // Literals.
        {"N'abc'", "6", "3"},    {"'abc'", "3", "3"},    {"N'\xc3\xbc'", "2", "1"}, {"'\xc3\xbc'", "1", "1"},
        {"'ab  '", "4", "2"},    {"' a'", "2", "2"},     {"12", "4", "2"},       {"NULL", "NULL", "NULL"},
        // Expressions: a national operand makes the result national.
        {"nv + 'x'", "6", "3"},  {"isnull(nothing, 'xy')", "4", "2"},  {"substring(nc, 1, 2)", "4", "2"},
        {"convert(varchar(10), nv)", "2", "2"},   {"typed.nv", "4", "2"},  {"convert(nchar(3), 'a')", "6", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(ShowValue(Scalar(std::string("select datalength(") + c.expression + ") from typed")), c.datalength);
        if (c.len) {
            EXPECT_EQ(ShowValue(Scalar(std::string("select len(") + c.expression + ") from typed")), c.len);
        }
    }
    // In a condition as in an item.
    EXPECT_EQ(Count("select count(*) from typed where datalength(nc) = 10 and datalength(c) = 10"), 1);
    // Local variables by their declared type.
    EXPECT_EQ(Row("declare @n nvarchar(10), @c char(5), @d datetime, @s smalldatetime, @v varchar(9) "
                  "select @n = N'ab', @c = 'ab', @d = '2024-01-02', @s = '2024-01-02', @v = 'ab' "
                  "select datalength(@n), datalength(@c), datalength(@d), datalength(@s), datalength(@v), len(@c), "
                  "len(@d)"),
              (std::vector<std::string>{"4", "5", "8", "4", "2", "2", "19"}));
}

// CHAR(n) is byte n of the server's code page (1252), NCHAR(n) the
// Unicode character n; each is NULL outside its range. A script joins
// them with literals to write a value's line breaks.
TEST_F(SqlStandinEngineValueForms, CharAndNcharGiveTheCharacterOfTheirCode) {
    const struct {
        const char* expression;
        const char* shown;
    } cases[] = {
        {"char(65)", "A"},          {"char(13) + char(10)", "\r\n"},   {"char(233)", "\xc3\xa9"},
        {"char(128)", "\xe2\x82\xac"}, {"char(256)", "NULL"},           {"char(-1)", "NULL"},
        {"nchar(1046)", "\xd0\x96"}, {"nchar(65536)", "NULL"},          {"'a' + char(9) + 'b'", "a\tb"},
        {"N'x' + nchar(10) + N'GO'", "x\nGO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(ShowValue(Scalar(std::string("select ") + c.expression)), c.shown);
    }
    Ok("create table lines (v varchar(20) NULL)");
    Ok("declare @v varchar(20) set @v = 'a' + CHAR(13) + CHAR(10) + 'GO' insert into lines values (@v)");
    EXPECT_EQ(ShowValue(Scalar("select v from lines")), "a\r\nGO");
}

TEST_F(SqlStandinEngineValueForms, DateTextsOfEachFormConvertToTheirDatetime) {
    struct Case {
        const char* text;
        const char* datetime;  // the datetime it converts to; nullptr: refused
        int32_t native = 0;    // the error when refused
    } cases[] = {
        // The forms CONVERT styles 0/100, 9/109 and 13/113 write.
        {"Jan  2 2024 10:00AM", "2024-01-02 10:00:00.000", 0},  {"Jan 2 2024 10:00AM", "2024-01-02 10:00:00.000", 0},
        {"Jan  2 2024  1:04PM", "2024-01-02 13:04:00.000", 0},  {"Jan 2 2024 12:00AM", "2024-01-02 00:00:00.000", 0},
        {"Jan 2 2024 12:30PM", "2024-01-02 12:30:00.000", 0},   {"Jan 2 2024 10:00:00:000PM", "2024-01-02 22:00:00.000", 0},
        {"Jan  2 2024  1:04:05:123PM", "2024-01-02 13:04:05.123", 0}, {"02 Jan 2024 13:04:05:997", "2024-01-02 13:04:05.997", 0},
        // Alphabetic dates: the month's name or its first letters, the
        // day and the year in any of SQL Server's orders.
        {"January 2, 2024", "2024-01-02 00:00:00.000", 0},      {"2 Jan 2024", "2024-01-02 00:00:00.000", 0},
        {"2 January, 2024", "2024-01-02 00:00:00.000", 0},      {"2024 Jan 2", "2024-01-02 00:00:00.000", 0},
        {"Jan 2024", "2024-01-01 00:00:00.000", 0},             {"sept 30 2024", "2024-09-30 00:00:00.000", 0},
        {"Dec 31, 99", "1999-12-31 00:00:00.000", 0},           {"Dec 31, 49", "2049-12-31 00:00:00.000", 0},
        {"FEB 29 2024 11:59:59.999PM", "2024-03-01 00:00:00.000", 0},
        // Numeric dates: ISO, unseparated, and month/day/year.
        {"2024-01-02", "2024-01-02 00:00:00.000", 0},           {"2024-01-02T10:00:00.5", "2024-01-02 10:00:00.500", 0},
        {"20240102 10:30", "2024-01-02 10:30:00.000", 0},       {"240102", "2024-01-02 00:00:00.000", 0},
        {"01/02/2024", "2024-01-02 00:00:00.000", 0},           {"1.2.24", "2024-01-02 00:00:00.000", 0},
        {"2024/01/02 10:00:00.002", "2024-01-02 10:00:00.003", 0},
        // Milliseconds after a colon are a number, after a point a fraction.
        {"2024-01-02 12:30:20:5", "2024-01-02 12:30:20.007", 0}, {"2024-01-02 12:30:20.5", "2024-01-02 12:30:20.500", 0},
        // A time alone is on 1900-01-01.
        {"10:00", "1900-01-01 10:00:00.000", 0},                {"3PM", "1900-01-01 15:00:00.000", 0},
        // No date: 241; a date whose parts make none or lie outside the
        // range: 242.
        {"soon", nullptr, 241},     {"Jan", nullptr, 241},          {"Jan 2", nullptr, 241},
        {"Janx 2 2024", nullptr, 241}, {"2024-01-02 10", nullptr, 241}, {"Jan 2 2024 10:00XM", nullptr, 241},
        {"Jan 2 123456789012", nullptr, 241}, {"123456789012/01/02", nullptr, 241},
        {"Feb 30 2024", nullptr, 242}, {"13/01/2024", nullptr, 242}, {"Jan 2 2024 13:00PM", nullptr, 242},
        {"1600-01-01", nullptr, 242},  {"2024-01-02 24:00", nullptr, 242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string sql = std::string("select convert(datetime, '") + c.text + "')";
        if (!c.datetime) {
            EXPECT_EQ(Error(sql).native, c.native);
            continue;
        }
        EXPECT_EQ(ShowValue(Scalar(sql)), c.datetime);
    }
    // A column takes them as CONVERT does, and so does a comparison with one.
    Ok("create table dated (d datetime NULL, sd smalldatetime NULL)");
    Ok("insert into dated values ('Jan  2 2024 10:00AM', 'Jan 2 2024 10:00:29:998AM')");
    EXPECT_EQ(Row("select d, sd from dated"),
              (std::vector<std::string>{"2024-01-02 10:00:00.000", "2024-01-02 10:00:00.000"}));
    EXPECT_EQ(Count("select count(*) from dated where d = 'January 2, 2024 10:00AM' and sd = '2 Jan 2024 10:00'"), 1);
    const Wire::Diag range = Error("insert into dated (d) values ('Feb 30 2024')");
    EXPECT_EQ(range.message,
              "The conversion of a char data type to a datetime data type resulted in an out-of-range datetime value.");
    const Wire::Diag smallRange = Error("insert into dated (sd) values ('Jun 7 2079')");
    EXPECT_EQ(smallRange.native, 296);
    EXPECT_EQ(smallRange.message, "The conversion of char data type to smalldatetime data type resulted in an "
                                  "out-of-range smalldatetime value.");
    EXPECT_EQ(Error("insert into dated (sd) values ('Jan 2')").native, 295);
    EXPECT_EQ(Count("select count(*) from dated"), 1) << "the refused inserts changed nothing";
}

TEST_F(SqlStandinEngineValueForms, ConvertWritesADatetimeInEachStyle) {
    Ok("create table dated (id int, d datetime NULL)");
    Ok("insert into dated values (1, '2024-01-02 13:04:05.123')");
    Ok("insert into dated values (2, '2024-11-22 00:09:08.997')");
    struct Case {
        int style;
        const char* first;   // 2024-01-02 13:04:05.123
        const char* second;  // 2024-11-22 00:09:08.997
    } cases[] = {
        {0, "Jan  2 2024  1:04PM", "Nov 22 2024 12:09AM"},    {100, "Jan  2 2024  1:04PM", "Nov 22 2024 12:09AM"},
        {9, "Jan  2 2024  1:04:05:123PM", "Nov 22 2024 12:09:08:997AM"},
        {109, "Jan  2 2024  1:04:05:123PM", "Nov 22 2024 12:09:08:997AM"},
        {13, "02 Jan 2024 13:04:05:123", "22 Nov 2024 00:09:08:997"},
        {113, "02 Jan 2024 13:04:05:123", "22 Nov 2024 00:09:08:997"},
        {1, "01/02/24", "11/22/24"},         {101, "01/02/2024", "11/22/2024"},   {2, "24.01.02", "24.11.22"},
        {102, "2024.01.02", "2024.11.22"},   {3, "02/01/24", "22/11/24"},         {103, "02/01/2024", "22/11/2024"},
        {104, "02.01.2024", "22.11.2024"},   {105, "02-01-2024", "22-11-2024"},   {106, "02 Jan 2024", "22 Nov 2024"},
        {107, "Jan 02, 2024", "Nov 22, 2024"}, {8, "13:04:05", "00:09:08"},       {108, "13:04:05", "00:09:08"},
        {110, "01-02-2024", "11-22-2024"},   {111, "2024/01/02", "2024/11/22"},   {12, "240102", "241122"},
        {112, "20240102", "20241122"},       {114, "13:04:05:123", "00:09:08:997"},
        {120, "2024-01-02 13:04:05", "2024-11-22 00:09:08"},
        {121, "2024-01-02 13:04:05.123", "2024-11-22 00:09:08.997"},
        {126, "2024-01-02T13:04:05.123", "2024-11-22T00:09:08.997"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        const std::string style = std::to_string(c.style);
        EXPECT_EQ(Row("select convert(varchar(30), d, " + style + ") from dated where id = 1"),
                  std::vector<std::string>{c.first});
        EXPECT_EQ(Row("select convert(varchar(30), d, " + style + ") from dated where id = 2"),
                  std::vector<std::string>{c.second});
    }
    // Without a style (CONVERT, CAST, LEN) a datetime is style 0; without
    // a length the text is 30 characters at most.
    EXPECT_EQ(Row("select convert(varchar, d), cast(d as varchar(11)), convert(varchar, d, 121), len(d), "
                  "convert(nvarchar(30), getdate(), 100) from dated where id = 1")[0],
              "Jan  2 2024  1:04PM");
    EXPECT_EQ(Row("select cast(d as varchar(11)) from dated where id = 1"), std::vector<std::string>{"Jan  2 2024"});
    EXPECT_EQ(Row("select convert(varchar, d, 121) from dated where id = 1"),
              std::vector<std::string>{"2024-01-02 13:04:05.123"});
    // A string keeps its text whatever the style.
    EXPECT_EQ(Row("select convert(varchar, '2024-01-02', 112), convert(varchar(5), 'abcdefg', 101)"),
              (std::vector<std::string>{"2024-01-02", "abcde"}));
    // The styles' texts convert back, to what each of them keeps.
    const struct {
        int style;
        const char* back;
    } backs[] = {
        {0, "2024-01-02 13:04:00.000"},   {100, "2024-01-02 13:04:00.000"}, {9, "2024-01-02 13:04:05.123"},
        {109, "2024-01-02 13:04:05.123"}, {13, "2024-01-02 13:04:05.123"},  {113, "2024-01-02 13:04:05.123"},
        {101, "2024-01-02 00:00:00.000"}, {106, "2024-01-02 00:00:00.000"}, {107, "2024-01-02 00:00:00.000"},
        {112, "2024-01-02 00:00:00.000"}, {120, "2024-01-02 13:04:05.000"}, {121, "2024-01-02 13:04:05.123"},
        {126, "2024-01-02 13:04:05.123"},
    };
    for (const auto& b : backs) {
        SCOPED_TRACE(b.style);
        EXPECT_EQ(Row("select convert(datetime, convert(varchar(30), d, " + std::to_string(b.style) +
                      ")) from dated where id = 1"),
                  std::vector<std::string>{b.back});
    }
    // getdate() is a datetime: to its 1/300 second.
    const std::string now = ShowValue(Scalar("select getdate()"));
    ASSERT_EQ(now.size(), 23u);
    EXPECT_NE(std::string("037").find(now[22]), std::string::npos) << now;
}

TEST_F(SqlStandinEngineValueForms, InsertSelectAndUpdateFitValuesToTheirColumns) {
    Ok("create table source (id int, c varchar(10) NULL, d varchar(30) NULL, b varbinary(6) NULL, n nvarchar(6) NULL)");
    Ok("insert into source values (1, 'ab', '2024-01-02 10:00:00.002', 0x01, N'\xc3\xbc')");
    Ok("insert into source values (2, 'abcd  ', 'Jan 2 2024 10:00:29:999AM', 0x0102, N'xy')");
    Ok("create table fitted (id int identity(1,1), c char(4) NULL, d datetime NULL, sd smalldatetime NULL, "
       "b binary(3) NULL, nc nchar(3) NULL, v varchar(4) NULL)");
    struct Case {
        const char* insert;
        std::vector<std::string> row;  // the row's c, d, sd, b, nc, v; empty: refused
        int32_t native = 0;
    } cases[] = {
        {"insert into fitted (c, d, sd, b, nc, v) select c, d, d, b, n, c from source where id = 1",
         {"ab  ", "2024-01-02 10:00:00.003", "2024-01-02 10:00:00.000", "0x010000", "\xc3\xbc  ", "ab"}},
        {"insert into fitted (c, d, sd, b, nc, v) select c, d, d, b, n, c from source where id = 2",
         {"abcd", "2024-01-02 10:00:30.000", "2024-01-02 10:01:00.000", "0x010200", "xy ", "abcd"}},
        {"insert fitted (sd, d, c) select '2024-01-02 10:00:29.998', '2024-01-02 23:59:59.999', 'x'",
         {"x   ", "2024-01-03 00:00:00.000", "2024-01-02 10:00:00.000", "NULL", "NULL", "NULL"}},
        {"insert into fitted select 'a', 'Jan  2 2024 10:00AM', NULL, 0x07, N'n', 'v'",
         {"a   ", "2024-01-02 10:00:00.000", "NULL", "0x070000", "n  ", "v"}},
        {"insert into fitted (c) select 'abcde'", {}, 8152},
        {"insert into fitted (b) select 0x01020304", {}, 8152},
        {"insert into fitted (v) select c + 'x' from source where id = 1", {"NULL", "NULL", "NULL", "NULL", "NULL", "abx"}},
        {"insert into fitted (d) select 'soon'", {}, 241},
        {"insert into fitted (d) select 'Feb 30 2024'", {}, 242},
        {"insert into fitted (c, d) select 'a'", {}, 213},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.insert);
        Ok("delete fitted");
        if (c.row.empty()) {
            EXPECT_EQ(Error(c.insert).native, c.native);
            EXPECT_EQ(Count("select count(*) from fitted"), 0) << "the statement changed nothing";
            continue;
        }
        Ok(c.insert);
        EXPECT_EQ(Row("select c, d, sd, b, nc, v from fitted"), c.row);
    }
    // Under SET ROWCOUNT the fitted form inserts its first rows only.
    Ok("delete fitted");
    Ok("set rowcount 1 insert into fitted (c, d) select c, d from source order by id set rowcount 0");
    EXPECT_EQ(Row("select c, d from fitted"), (std::vector<std::string>{"ab  ", "2024-01-02 10:00:00.003"}));
    // The identity counts the inserted rows in the select's order.
    Ok("delete fitted");
    Ok("insert into fitted (c) select c from source order by id desc");
    EXPECT_EQ(Row("select c from fitted where id = (select max(id) from fitted)"), std::vector<std::string>{"ab  "});

    // UPDATE takes a value from a column or a subquery the same way.
    Ok("delete fitted");
    Ok("insert into fitted (c) values ('z')");
    Ok("update fitted set c = (select c from source where id = 1), d = (select d from source where id = 2), "
       "sd = (select d from source where id = 1), b = (select b from source where id = 1)");
    EXPECT_EQ(Row("select c, d, sd, b from fitted"),
              (std::vector<std::string>{"ab  ", "2024-01-02 10:00:30.000", "2024-01-02 10:00:00.000", "0x010000"}));
    // A char value keeps its blanks in a varchar column (ANSI_PADDING).
    Ok("update fitted set v = c");
    EXPECT_EQ(Row("select v, datalength(v) from fitted"), (std::vector<std::string>{"ab  ", "4"}));
    EXPECT_EQ(Error("update fitted set c = (select c + 'xyz' from source where id = 1)").native, 8152);
    EXPECT_EQ(Row("select c from fitted"), std::vector<std::string>{"ab  "});
}

TEST_F(SqlStandinEngineValueForms, VariablesHoldTheValueOfTheirType) {
    struct Case {
        const char* declared;
        const char* value;
        const char* held;  // ShowValue of the variable; nullptr: refused
        int32_t native = 0;
    } cases[] = {
        {"datetime", "'2024-01-02 10:00:00.002'", "2024-01-02 10:00:00.003"},
        {"datetime", "'2024-01-02 10:00:00.001'", "2024-01-02 10:00:00.000"},
        {"datetime", "'2024-01-02 23:59:59.999'", "2024-01-03 00:00:00.000"},
        {"datetime", "'Jan  2 2024 10:00AM'", "2024-01-02 10:00:00.000"},
        {"datetime", "NULL", "NULL"},
        {"smalldatetime", "'2024-01-02 10:00:29.998'", "2024-01-02 10:00:00.000"},
        {"smalldatetime", "'2024-01-02 10:00:29.999'", "2024-01-02 10:01:00.000"},
        {"smalldatetime", "'1950-06-01 10:00:29.998'", "1950-06-01 10:00:00.000"},
        {"smalldatetime", "'1950-06-01 10:00:29.999'", "1950-06-01 10:01:00.000"},
        {"smalldatetime", "'10:00'", "1900-01-01 10:00:00.000"},
        {"char(4)", "'ab'", "ab  "},
        {"char(2)", "'abc'", "ab"},
        {"nchar(3)", "N'\xc3\xbc'", "\xc3\xbc  "},
        {"varchar(4)", "'ab'", "ab"},
        {"datetime", "'soon'", nullptr, 241},
        {"datetime", "'Feb 30 2024'", nullptr, 242},
        {"smalldatetime", "'soon'", nullptr, 295},
    };
    for (const Case& c : cases) {
        for (const char* assign : {"set @x = ", "select @x = "}) {
            SCOPED_TRACE(std::string(assign) + c.value + " into " + c.declared);
            const std::string batch = std::string("declare @x ") + c.declared + " " + assign + c.value;
            if (!c.held) {
                EXPECT_EQ(Error(batch + " select @x").native, c.native);
                continue;
            }
            EXPECT_EQ(Row(batch + " select @x"), std::vector<std::string>{c.held});
        }
    }
    // A value from a table's column or a subquery, and SET with a
    // subquery that finds no row (NULL).
    Ok("create table times (t varchar(30) NULL)");
    Ok("insert into times values ('2024-01-02 10:00:00.998')");
    EXPECT_EQ(Row("declare @d datetime select @d = t from times select @d"),
              std::vector<std::string>{"2024-01-02 10:00:00.997"});
    EXPECT_EQ(Row("declare @d datetime set @d = (select t from times) select @d"),
              std::vector<std::string>{"2024-01-02 10:00:00.997"});
    EXPECT_EQ(Row("declare @d datetime set @d = '2024-01-01' set @d = (select t from times where t = 'x') select @d"),
              std::vector<std::string>{"NULL"});
    // A procedure's parameter is a variable too.
    Ok("create procedure showdate @d datetime, @c char(3) as select @d, @c");
    EXPECT_EQ(Row("exec showdate '2024-01-02 10:00:00.002', 'a'"),
              (std::vector<std::string>{"2024-01-02 10:00:00.003", "a  "}));
    // SET of a variable that was not declared.
    EXPECT_EQ(Error("set @nothere = 1").native, 137);
}

// A timestamp value as the number it counts.
uint64_t StampNumber(const Wire::Value& v) {
    uint64_t n = 0;
    for (unsigned char c : v.bytes) n = n << 8 | c;
    return v.kind == Wire::ValueKind::Blob && v.bytes.size() == 8 ? n : 0;
}

// @@DBTS is the current database's last timestamp: every insert or update
// of a row with a timestamp column takes the next one, a statement that
// writes no timestamp leaves it, and each database counts its own.
TEST_F(SqlStandinEngineValueForms, DbtsIsTheLastTimestampTheDatabaseGave) {
    Wire::Diag d;
    ASSERT_TRUE(Catalog::CreateDatabase(m_dir, "other", d)) << d.message;
    Ok("create table stamped (id int, note varchar(10) NULL, ts timestamp)");
    Ok("create table plain (id int)");
    const Wire::Value first = Scalar("select @@dbts");
    ASSERT_EQ(first.kind, Wire::ValueKind::Blob);
    ASSERT_EQ(first.bytes.size(), 8u);
    struct Case {
        const char* sql;
        uint64_t stamps;  // the timestamps it takes
    } cases[] = {
        {"insert into stamped (id) values (1)", 1},
        {"update stamped set note = 'x' where id = 1", 1},
        {"insert into stamped (id) values (2)", 1},
        {"insert into stamped (id, note) select id + 10, note from stamped", 2},
        {"update stamped set note = 'y'", 4},
        {"update stamped set note = 'z' where id = 999", 0},
        {"delete from stamped where id = 11", 0},
        {"insert into plain values (1)", 0},
        {"select count(*) from stamped", 0},
    };
    uint64_t dbts = StampNumber(first);
    const uint64_t otherBefore = StampNumber(Scalar("select @@dbts", "other"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const uint64_t before = dbts;
        Ok(c.sql);
        dbts = StampNumber(Scalar("select @@dbts"));
        EXPECT_EQ(dbts, before + c.stamps);
        if (c.stamps) {
            // The last value written is @@DBTS, and every new one is above
            // the value before the statement.
            EXPECT_EQ(StampNumber(Scalar("select max(ts) from stamped")), dbts);
            EXPECT_EQ(Count("select count(*) from stamped where ts > @@dbts"), 0);
        }
    }
    // Another database's counter did not move; a write there moves only it.
    EXPECT_EQ(StampNumber(Scalar("select @@dbts", "other")), otherBefore);
    Ok("use other create table t (ts timestamp) insert into t default values use audited");
    EXPECT_EQ(StampNumber(Scalar("select @@dbts", "other")), otherBefore + 1);
    EXPECT_EQ(StampNumber(Scalar("select @@dbts")), dbts);
}

// The counter row a plain database keeps in its file: where a server
// started on it again goes on from.
int64_t StoredDbts(const std::string& dir, const std::string& database) {
    Catalog::DatabaseEntry entry;
    if (!Catalog::FindDatabase(dir, database, entry)) return -1;
    sqlite3* db = nullptr;
    int64_t v = -1;
    if (sqlite3_open_v2(entry.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT v FROM \"standin$dbts\"", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return v;
}

// SQL Server never hands out a timestamp twice: on a plain database a
// rolled-back transaction, or a statement that failed after some of its
// rows took theirs, leaves @@DBTS where it took it, for every session and
// in the database's file; the next row's timestamp is above it.
TEST_F(SqlStandinEngineValueForms, DbtsDoesNotGoBackOnARollback) {
    Ok("create table stamped (id int primary key, note varchar(10) NULL, ts timestamp)");
    Ok("insert into stamped (id) values (1)");
    struct Case {
        const char* sql;
        uint64_t stamps;  // the timestamps it takes
        bool fails;
    } cases[] = {
        {"begin tran insert into stamped (id) values (2) rollback tran", 1, false},
        {"begin tran update stamped set note = 'x' insert into stamped (id) values (3) rollback tran", 2, false},
        // The second row breaks the key after the first took its timestamp.
        {"insert into stamped (id) select 5 union all select 1", 1, true},
        // A failed statement leaves the transaction open; row 6 commits.
        {"begin tran insert into stamped (id) values (6) insert into stamped (id) values (1) commit tran", 1, true},
        {"begin tran insert into stamped (id) values (7) update stamped set note = 'u' where id = 7 "
         "update stamped set id = 1 where id = 7 rollback tran", 2, true},
    };
    std::unique_ptr<Session> other = NewSession("audited", 52);
    uint64_t dbts = StampNumber(Scalar("select @@dbts"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const uint64_t before = dbts;
        if (c.fails) EXPECT_NE(FirstError(Exec(c.sql)), nullptr);
        else Ok(c.sql);
        EXPECT_EQ(Count("select @@trancount"), 0);
        dbts = StampNumber(Scalar("select @@dbts"));
        EXPECT_EQ(dbts, before + c.stamps);
        EXPECT_EQ(static_cast<uint64_t>(StoredDbts(m_dir, "audited")), dbts);
        Wire::BatchReply seen = Ok("select @@dbts", {}, other.get());
        auto sets = RowSets(seen);
        ASSERT_FALSE(sets.empty() || sets[0]->rows.empty());
        EXPECT_EQ(StampNumber(sets[0]->rows[0][0]), dbts);
        // The next row's timestamp is a new one.
        Ok("update stamped set note = 'n' where id = 1", {}, other.get());
        EXPECT_EQ(StampNumber(Scalar("select ts from stamped where id = 1")), dbts + 1);
        dbts = StampNumber(Scalar("select @@dbts"));
        Ok("delete from stamped where id <> 1");
    }
}

// What a batch gave, result by result: a row set's rows (values by ",",
// rows by "|"), a count as "(n)", an error as "error n".
std::string Outcome(const Wire::BatchReply& r) {
    std::string out;
    for (const Wire::Result& res : r.results) {
        std::string one;
        if (res.error) {
            one = "error " + std::to_string(res.diags.empty() ? 0 : res.diags.front().native);
        } else if (res.hasRows) {
            for (size_t i = 0; i < res.rows.size(); ++i) {
                if (i) one += "|";
                for (size_t k = 0; k < res.rows[i].size(); ++k) one += (k ? "," : "") + ShowValue(res.rows[i][k]);
            }
        } else if (res.rowCount >= 0) {
            one = "(" + std::to_string(res.rowCount) + ")";
        }
        if (!one.empty()) out += (out.empty() ? "" : " ") + one;
    }
    return out;
}

// A SET option set in a stored procedure, a trigger or an EXEC ('...')
// string holds while it runs and is given back when it ends, as SQL
// Server restores it; the caller's own SET holds in it until then.
TEST_F(SqlStandinEngineValueForms, SetOptionsEndWithTheProcedureThatSetThem) {
    Ok("create table nums (id int)");
    Ok("insert into nums values (1) insert into nums values (2) insert into nums values (3)");
    Ok("create table idt (id int identity, v int NULL)");
    const std::string feb1 = "2024-02-01 00:00:00.000", jan2 = "2024-01-02 00:00:00.000";
    const char* const date = "select convert(datetime, '02/01/2024')";
    struct Case {
        const char* set;     // the SET statement run inside
        const char* probe;   // what shows the option
        std::string inside;  // its outcome inside
        std::string after;   // and in the caller afterwards
    } cases[] = {
        {"set dateformat dmy", date, jan2, feb1},
        {"set dateformat ymd", "select convert(datetime, '10/11/12')", "2010-11-12 00:00:00.000",
         "2012-10-11 00:00:00.000"},
        {"set lock_timeout 5", "select @@lock_timeout", "5", "-1"},
        {"set rowcount 1", "select id from nums order by id", "1", "1|2|3"},
        {"set nocount on", "update nums set id = id where id = 2 select 'x'", "x", "(1) x"},
        {"set identity_insert idt on", "insert into idt (id, v) values (7, 1) select count(*) from idt", "(1) 1",
         "error 544 0"},
        {"set implicit_transactions on", "update nums set id = id where id = 9 select @@trancount", "(0) 1",
         "(0) 0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string body = std::string(c.set) + " " + c.probe;
        const std::string proc = "p" + std::to_string(++n);
        Ok("create procedure " + proc + " as " + body);
        std::string quoted;
        for (char ch : body) quoted += ch == '\'' ? "''" : std::string(1, ch);
        for (const std::string& call : {"exec " + proc, "exec ('" + quoted + "')"}) {
            SCOPED_TRACE(call);
            EXPECT_EQ(Outcome(Exec(call)), c.inside);
            Exec("if @@trancount > 0 rollback tran");
            Exec("delete from idt");
            EXPECT_EQ(Outcome(Exec(c.probe)), c.after);
        }
    }
    // The caller's option holds in the procedure until it sets its own,
    // and a procedure it calls gives back the procedure's.
    Ok("create procedure inner_df as set dateformat mdy " + std::string(date));
    Ok("create procedure outer_df as " + std::string(date) + " exec inner_df " + date);
    EXPECT_EQ(Outcome(Exec("set dateformat dmy exec outer_df " + std::string(date))),
              jan2 + " " + feb1 + " " + jan2 + " " + jan2);
    Ok("set dateformat mdy");
    // A trigger's SET ends with the trigger.
    Ok("create trigger nums_ins on nums for insert as set dateformat dmy set nocount on " + std::string(date));
    EXPECT_EQ(Outcome(Exec("insert into nums values (4) " + std::string(date))), jan2 + " (1) " + feb1);
}

// + of two binary values joins their bytes; a binary value with a number
// is that number's arithmetic, with a character string the bytes as
// characters, as SQL Server converts binary to the other operand's type.
TEST_F(SqlStandinEngineValueForms, PlusJoinsBinaryValuesAndAddsNumbers) {
    Ok("create table bins (b binary(2) NULL, vb varbinary(8) NULL, i int NULL)");
    Ok("insert into bins values (0x0a0b, 0x0102, 5)");
    struct Case {
        const char* expression;
        const char* value;  // ShowValue of the result
    } cases[] = {
        {"0x01 + 0x02", "0x0102"},
        {"0x01 + 0x02 + 0x0304", "0x01020304"},
        {"vb + 0x0304", "0x01020304"},
        {"0x0304 + vb", "0x03040102"},
        {"vb + vb", "0x01020102"},
        {"b + 0xff", "0x0a0bff"},
        {"b + vb", "0x0a0b0102"},
        {"datalength(vb + 0x030405)", "5"},
        {"vb + NULL", "NULL"},
        {"0x01 + 1", "2"},
        {"1 + 0x0100", "257"},
        {"i + 0x10", "21"},
        {"0x10 + i", "21"},
        {"vb + i", "263"},
        {"0x10 * 2 + 0x01", "33"},
        {"(0x41 & 0x0f) + 1", "2"},
        {"'ab' + 0x4344", "abCD"},
        {"0x4344 + 'ab'", "CDab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(ShowValue(Scalar(std::string("select ") + c.expression + " from bins")), c.value);
    }
    // In a condition, a variable, and a value stored.
    EXPECT_EQ(Count("select count(*) from bins where vb + 0x0304 = 0x01020304"), 1);
    EXPECT_EQ(Row("declare @v varbinary(8) set @v = 0x0a select @v + 0x0b"), std::vector<std::string>{"0x0a0b"});
    Ok("update bins set vb = vb + 0x03");
    EXPECT_EQ(ShowValue(Scalar("select vb from bins")), "0x010203");
}

// SET DATEFORMAT orders the day, month and year of a numeric date for the
// session's later statements: a number of four digits is the year
// wherever it stands and the other two follow the order (with dmy,
// 2024-02-01 is January 2); unseparated dates, the ISO form with T and
// and alphabetic months read as before.
TEST_F(SqlStandinEngineValueForms, DateformatOrdersTheNumericDateParts) {
    struct Case {
        const char* order;
        const char* text;
        const char* datetime;  // nullptr: out of range (242)
    } cases[] = {
        {"mdy", "01/02/2024", "2024-01-02 00:00:00.000"},  {"mdy", "2024-02-01", "2024-02-01 00:00:00.000"},
        {"mdy", "1/2/3", "2003-01-02 00:00:00.000"},        {"mdy", "13/01/2024", nullptr},
        {"dmy", "01/02/2024", "2024-02-01 00:00:00.000"},   {"dmy", "13/01/2024", "2024-01-13 00:00:00.000"},
        {"dmy", "2024-02-01", "2024-01-02 00:00:00.000"},   {"dmy", "2024-02-01 10:30", "2024-01-02 10:30:00.000"},
        {"dmy", "1-2-3", "2003-02-01 00:00:00.000"},        {"dmy", "2001-2-3", "2001-03-02 00:00:00.000"},
        {"dmy", "31.12.99", "1999-12-31 00:00:00.000"},     {"dmy", "12/31/2024", nullptr},
        {"ymd", "24/02/01", "2024-02-01 00:00:00.000"},     {"ymd", "01/02/2024", "2024-01-02 00:00:00.000"},
        {"ydm", "24/02/01", "2024-01-02 00:00:00.000"},     {"ydm", "2024/02/01", "2024-01-02 00:00:00.000"},
        {"myd", "02/24/01", "2024-02-01 00:00:00.000"},     {"myd", "02/2024/01", "2024-02-01 00:00:00.000"},
        {"dym", "01/24/02", "2024-02-01 00:00:00.000"},     {"dym", "01/2024/02", "2024-02-01 00:00:00.000"},
        // Forms SET DATEFORMAT does not touch.
        {"dmy", "20240201", "2024-02-01 00:00:00.000"},     {"dmy", "2024-02-01T10:00:00", "2024-02-01 10:00:00.000"},
        {"dmy", "Feb 1 2024", "2024-02-01 00:00:00.000"},   {"dmy", "1 February 2024", "2024-02-01 00:00:00.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.order) + " " + c.text);
        const std::string sql = std::string("set dateformat ") + c.order + " select convert(datetime, '" + c.text + "')";
        if (!c.datetime) {
            EXPECT_EQ(Error(sql).native, 242);
            continue;
        }
        EXPECT_EQ(ShowValue(Scalar(sql)), c.datetime);
    }
    // The order holds for the session's later batches, columns,
    // smalldatetime, variables and datetime arithmetic, until it is set
    // again; another session keeps its own.
    Ok("set dateformat dmy");
    Ok("create table dated (d datetime NULL, sd smalldatetime NULL)");
    Ok("insert into dated values ('02/01/2024 10:00', '03/01/2024')");
    EXPECT_EQ(Row("select d, sd from dated"),
              (std::vector<std::string>{"2024-01-02 10:00:00.000", "2024-01-03 00:00:00.000"}));
    EXPECT_EQ(Count("select count(*) from dated where d = '02/01/2024 10:00' and d < '03.01.2024'"), 1);
    EXPECT_EQ(Row("declare @d datetime set @d = '05/01/2024' select @d"),
              std::vector<std::string>{"2024-01-05 00:00:00.000"});
    EXPECT_EQ(Row("select d - '02/01/1900' from dated"), std::vector<std::string>{"2024-01-01 10:00:00.000"});
    std::unique_ptr<Session> other = NewSession("audited", 52);
    Wire::BatchReply r = Ok("select convert(datetime, '02/01/2024')", {}, other.get());
    ASSERT_FALSE(RowSets(r).empty());
    EXPECT_EQ(ShowValue(RowSets(r)[0]->rows.at(0).at(0)), "2024-02-01 00:00:00.000");
    EXPECT_EQ(Row("declare @f varchar(3) set @f = 'ymd' set dateformat @f select convert(datetime, '24.01.02')"),
              std::vector<std::string>{"2024-01-02 00:00:00.000"});
    Ok("set dateformat mdy");
    EXPECT_EQ(Row("select convert(datetime, '02/01/2024')"), std::vector<std::string>{"2024-02-01 00:00:00.000"});
    // An order that is none is refused and the session's stays.
    const Wire::Diag bad = Error("set dateformat dmx");
    EXPECT_EQ(bad.native, 2741);
    EXPECT_EQ(bad.message, "SET DATEFORMAT date order 'dmx' is invalid.");
    EXPECT_EQ(Row("select convert(datetime, '02/01/2024')"), std::vector<std::string>{"2024-02-01 00:00:00.000"});
}

// Character text in the very form the stand-in holds a datetime in
// ("YYYY-MM-DD hh:mm:ss.fff") is read in SET DATEFORMAT's order like any
// other numeric date, wherever a statement gives it: CONVERT and CAST, a
// column's INSERT and UPDATE, a comparison, IN and BETWEEN, a variable, a
// character column or variable. A datetime the stand-in holds (a column's,
// a variable's) stays year, month and day, and so do an ODBC escape's.
TEST_F(SqlStandinEngineValueForms, TextInTheHeldFormFollowsDateformat) {
    Ok("create table held (k int NOT NULL, d datetime NULL, sd smalldatetime NULL, c varchar(30) NULL)");
    Ok("insert into held (k, d, c) values (1, '20240201 10:00', '2024-02-01 10:00:00.000')");
    const std::string text = "'2024-02-01 10:00:00.000'";
    Ok("create procedure held_arg @d datetime as select @d");
    Ok("create procedure held_default @d datetime = " + text + " as select @d");
    struct Case {
        const char* order;
        std::string sql;  // its last result's first value
        const char* value;
    } cases[] = {
        // Character text: the order reads it.
        {"dmy", "select convert(datetime, " + text + ")", "2024-01-02 10:00:00.000"},
        {"ydm", "select convert(datetime, " + text + ")", "2024-01-02 10:00:00.000"},
        {"mdy", "select convert(datetime, " + text + ")", "2024-02-01 10:00:00.000"},
        {"ymd", "select convert(datetime, " + text + ")", "2024-02-01 10:00:00.000"},
        {"dmy", "select cast(" + text + " as datetime)", "2024-01-02 10:00:00.000"},
        {"dmy", "select convert(smalldatetime, " + text + ")", "2024-01-02 10:00:00.000"},
        {"dmy", "select convert(datetime, N" + text + ")", "2024-01-02 10:00:00.000"},
        {"dmy", "select convert(datetime, c) from held", "2024-01-02 10:00:00.000"},
        {"dmy", "declare @v varchar(30) set @v = " + text + " select convert(datetime, @v)", "2024-01-02 10:00:00.000"},
        {"dmy", "declare @d datetime set @d = " + text + " select @d", "2024-01-02 10:00:00.000"},
        {"dmy", "declare @d datetime select @d = " + text + " select @d", "2024-01-02 10:00:00.000"},
        {"dmy", "insert into held (k, d, sd) values (2, " + text + ", " + text + ") select d from held where k = 2",
         "2024-01-02 10:00:00.000"},
        {"dmy", "insert into held (k, d, sd) values (2, " + text + ", " + text + ") select sd from held where k = 2",
         "2024-01-02 10:00:00.000"},
        {"dmy", "update held set d = " + text + " select d from held", "2024-01-02 10:00:00.000"},
        {"dmy", "update held set d = c select d from held", "2024-01-02 10:00:00.000"},
        {"dmy", "update held set sd = c select sd from held", "2024-01-02 10:00:00.000"},
        {"dmy", "select count(*) from held where d = '2024-01-02 10:00:00.000'", "1"},
        {"dmy", "select count(*) from held where d = '2024-02-01 10:00:00.000'", "0"},
        {"mdy", "select count(*) from held where d = '2024-02-01 10:00:00.000'", "1"},
        {"dmy", "select count(*) from held where '2024-01-02 10:00:00.000' < d", "0"},
        {"dmy", "select count(*) from held where d in ('2024-02-01 10:00:00.000')", "0"},
        {"dmy", "select count(*) from held where d between '2024-31-01 00:00:00.000' and '2024-01-02 10:00:00.000'",
         "1"},
        {"dmy", "exec held_arg " + text, "2024-01-02 10:00:00.000"},
        {"dmy", "exec held_arg @d = " + text, "2024-01-02 10:00:00.000"},
        {"dmy", "declare @v varchar(30) set @v = " + text + " exec held_arg @v", "2024-01-02 10:00:00.000"},
        {"dmy", "exec held_default", "2024-01-02 10:00:00.000"},
        // A datetime the stand-in holds: year, month and day.
        {"dmy", "declare @d datetime select @d = d from held exec held_arg @d", "2024-02-01 10:00:00.000"},
        {"dmy", "select d from held", "2024-02-01 10:00:00.000"},
        {"dmy", "select convert(datetime, d) from held", "2024-02-01 10:00:00.000"},
        {"dmy", "select convert(smalldatetime, d) from held", "2024-02-01 10:00:00.000"},
        {"dmy", "select convert(varchar(10), d, 103) from held", "01/02/2024"},
        {"dmy", "declare @d datetime select @d = d from held select @d", "2024-02-01 10:00:00.000"},
        {"dmy", "declare @d datetime select @d = d from held select convert(datetime, @d)", "2024-02-01 10:00:00.000"},
        {"dmy", "update held set sd = d select sd from held", "2024-02-01 10:00:00.000"},
        {"dmy", "declare @d datetime select @d = d from held select count(*) from held where d = @d", "1"},
        {"dmy", "select count(*) from held where d = {ts '2024-02-01 10:00:00'}", "1"},
        {"dmy", "select convert(datetime, {d '2024-02-01'})", "2024-02-01 00:00:00.000"},
        {"dmy", "select convert(datetime, {ts '2024-02-01 10:00:00.000'})", "2024-02-01 10:00:00.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.order) + " " + c.sql);
        Ok("begin tran");
        EXPECT_EQ(ShowValue(Scalar(std::string("set dateformat ") + c.order + " " + c.sql)), c.value);
        Ok("rollback tran set dateformat mdy");
    }
    // A parameter bound as character text is text; one bound as a
    // timestamp is held.
    Ok("set dateformat dmy");
    for (const auto& [sqlType, value] : {std::pair<int16_t, const char*>{SqlType::Varchar, "2024-01-02 10:00:00.000"},
                                         {SqlType::TypeTimestamp, "2024-02-01 10:00:00.000"}}) {
        Wire::Param p;
        p.value.kind = Wire::ValueKind::Text;
        p.value.bytes = "2024-02-01 10:00:00.000";
        p.sqlType = sqlType;
        Wire::BatchReply r = Ok("exec held_arg ?", {p});
        ASSERT_FALSE(RowSets(r).empty());
        EXPECT_EQ(ShowValue(RowSets(r).back()->rows.at(0).at(0)), value) << sqlType;
    }
    Ok("set dateformat dmy insert into held (k, d) select 3, d from held where k = 1");
    EXPECT_EQ(Row("select d from held where k = 3"), std::vector<std::string>{"2024-02-01 10:00:00.000"});
    // A text that is no date in the order fails as any other does.
    EXPECT_EQ(Error("set dateformat dmy select convert(datetime, '2024-01-31 10:00:00.000')").native, 242);
    Ok("set dateformat mdy");
}

const char* const kStampedScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(200) null\n"
    "column notes ts timestamp\n"
    "begin X\n"
    "row insert X notes id=1 memo=first\n"
    "commit X\n";

class SqlStandinLiveDbts : public LiveImageTest {
protected:
    SqlStandinLiveDbts() : LiveImageTest(kStampedScript, 58) {}
    uint64_t Dbts() {
        Wire::BatchReply r = Shop("select @@dbts");
        auto sets = RowSets(r);
        return sets.empty() || sets[0]->rows.empty() ? 0 : StampNumber(sets[0]->rows[0][0]);
    }
    // The timestamp the log gave the table's last inserted or updated row.
    uint64_t LoggedStamp() {
        const Image::ImageManifest& m = Manifest();
        for (size_t i = m.rowOps.size(); i-- > 0;)
            if (!m.rowOps[i].compensation && m.rowOps[i].table == "notes")
                for (const Image::ManifestValue& v : m.rowOps[i].values)
                    if (v.colid == 3 && v.hasAfter) return std::strtoull(v.after.c_str() + 2, nullptr, 16);
        return 0;
    }
};

// On a live image @@DBTS follows the timestamps the log gives the rows:
// the image's own rows' (the script's insert), each logged insert's and
// update's, and it stays where a rolled-back change took it, as SQL
// Server's does, so the next row's timestamp is new.
TEST_F(SqlStandinLiveDbts, DbtsFollowsTheLogsTimestamps) {
    EXPECT_EQ(Dbts(), LoggedStamp());
    struct Case {
        const char* sql;
        bool stamps;
    } cases[] = {
        {"INSERT INTO notes (id, memo) VALUES (2, 'second')", true},
        {"UPDATE notes SET memo = 'changed' WHERE id = 1", true},
        {"DELETE FROM notes WHERE id = 2", false},
        {"BEGIN TRAN INSERT INTO notes (id, memo) VALUES (3, 'gone') ROLLBACK TRAN", true},
        {"INSERT INTO notes (id, memo) VALUES (4, 'after')", true},
    };
    uint64_t dbts = Dbts();
    ASSERT_GT(dbts, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const uint64_t before = dbts;
        Shop(c.sql);
        dbts = Dbts();
        EXPECT_EQ(dbts, c.stamps ? before + 1 : before);
        if (c.stamps) {
            EXPECT_EQ(LoggedStamp(), dbts);
        }
    }
    Wire::BatchReply r = Shop("SELECT ts FROM notes WHERE id = 4");
    auto sets = RowSets(r);
    ASSERT_FALSE(sets.empty() || sets[0]->rows.empty());
    EXPECT_EQ(StampNumber(sets[0]->rows[0][0]), dbts);
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
