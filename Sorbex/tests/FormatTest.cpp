// Value texts by SQL Server type: the rows of the image builder's typed
// tables read back through a file proxy and formatted as the manifest says;
// type names; what the builder cannot write (unknown types, the raw-bytes
// and wide forms).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CodePage.h"
#include "log/FileProxy.h"
#include "ImageBuilder.h"
#include "LogWalk.h"
#include "RowSlices.h"
#include "log/SorbexFrame.h"
#include "rows/format.h"
#include "rows/page.h"
#include "log/vlog.h"

namespace {

namespace fs = std::filesystem;
using SqlStandin::Image::ImageManifest;

// Most tests here hand stored bytes to FormatColumnValue and compare the text with one worked out
// another way. The fixture's tests get their bytes from an image built from a script: Build writes
// it, DescribeTable turns the manifest's columns into a descriptor, and SliceColumn cuts each
// value out of a row taken from a page or a log record. The other tests write the bytes by hand
// and also cover the way back through ParseValueText and the comparison of keys. The process code
// page is shared state, which one test changes and puts back.
class FormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name holds only the process id, so the fixture's tests share one path within a
        // process. Each starts by clearing it, which works as long as they run one after another.
        m_dir = fs::temp_directory_path() / ("sbx-format-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Reports the builder's message as a non-fatal failure, because a function returning bool
    // cannot use ASSERT. Callers wrap the call in ASSERT_TRUE to stop there, as the manifest is of
    // no use after a failed build.
    bool Build(const std::string& script, ImageManifest& manifest) {
        SqlStandin::Image::BuildOptions options;
        options.outputDir = m_dir.string();
        std::string err;
        const bool ok = SqlStandin::Image::BuildImage(script, options, manifest, err);
        if (!ok) ADD_FAILURE() << err;
        return ok;
    }

    fs::path m_dir;
};

// The descriptor of a manifest table, as the server's syscolumns gives it.
void DescribeTable(const SqlStandin::Image::ManifestTable& table, CColumnDesc& desc,
                   std::vector<std::u16string>& names) {
    // The pointer put into each column leads into these strings. Growing the vector would move
    // them, and a short string's text moves with its object, so the earlier pointers would dangle.
    // The room is reserved first, and the caller keeps names alive beside the descriptor.
    names.reserve(table.columns.size());
    for (const auto& mc : table.columns) {
        // Widens the name char by char, which is right for ASCII names.
        names.emplace_back(mc.name.begin(), mc.name.end());
        CColumn c;
        c.name = names.back().c_str();
        c.colid = mc.colid;
        c.xtype = mc.xtype;
        c.length = mc.length;
        c.xoffset = mc.xoffset;
        c.xprec = mc.precision;
        c.xscale = mc.scale;
        c.bitpos = mc.bitpos;
        // A failed ASSERT leaves only this function and the caller runs on. That is why the
        // callers compare GetColCnt with the number they expect.
        ASSERT_EQ(desc.AddColumnInfo(c), 1);
    }
    // Comes after the last AddColumnInfo, since the layout is worked out over the whole set of
    // columns.
    ASSERT_EQ(desc.BuildLayout(0), 1);
}

// Each row of a typed heap, read from the data file by its slot, formats
// every column as the case and the manifest say.
TEST_F(FormatTest, TypedRowsReadBackAsTheManifestSays) {
    struct Case {
        const char* type;
        const char* value;  // script text
        const char* text;   // the reader's text
    };
    // Each case becomes one nullable column of a single row, behind the id column, so column i of
    // the descriptor belongs to case i - 1. The texts show the reader's rules: a decimal loses its
    // trailing zeros (0.50 gives 0.5), money keeps four decimals (-0.5 gives -0.5000), and a char
    // value keeps its padding.
    const Case cases[] = {
        {"money", "-0.5", "-0.5000"},
        {"money", "0", "0.0000"},
        {"money", "-1.5", "-1.5000"},
        {"smallmoney", "-1.5", "-1.5000"},
        {"decimal(5,2)", "0.50", "0.5"},
        {"decimal(5,2)", "-123.00", "-123"},
        {"numeric(10,4)", "12.3400", "12.34"},
        {"decimal(38,0)", "99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
        {"decimal(38,0)", "-12345678901234567890123456789012345678", "-12345678901234567890123456789012345678"},
        {"datetime", "1900-01-01", "1900-01-01 00:00:00.000"},
        {"datetime", "2000-02-29 12:34:56.997", "2000-02-29 12:34:56.997"},
        {"smalldatetime", "2079-06-06 23:59", "2079-06-06 23:59"},
        {"uniqueidentifier", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
        {"int", "-2147483648", "-2147483648"},
        {"bigint", "-9223372036854775808", "-9223372036854775808"},
        {"smallint", "-1", "-1"},
        {"tinyint", "255", "255"},
        {"bit", "1", "1"},
        {"real", "0.1", "0.10000000149011612"},
        {"float", "-2.5", "-2.5"},
        {"char(5)", "ab", "ab   "},
        {"varchar(10)", "abcdefghij", "abcdefghij"},
        {"nvarchar(10)", "wide", "wide"},
        {"binary(4)", "0x01", "0x01000000"},
        {"varbinary(8)", "0x0102", "0x0102"},
        {"sql_variant", "int:5", "5"},
        {"sql_variant", "decimal(10,2):1.50", "1.5"},
        {"sql_variant", "money:-1.5", "-1.5000"},
    };
    std::string script = "database V\nvlf size=256KB\ntable v\ncolumn v id int\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        script += "column v c" + std::to_string(i) + " " + cases[i].type + " null\n";
    script += "begin X\nrow insert X v as=r id=1";
    // The values are quoted because some of them, such as the datetimes, hold a space.
    for (size_t i = 0; i < std::size(cases); ++i) script += " c" + std::to_string(i) + "=\"" + cases[i].value + "\"";
    script += "\ncommit X\n";
    ImageManifest manifest;
    ASSERT_TRUE(Build(script, manifest));
    ASSERT_EQ(manifest.tables.size(), 1u);
    ASSERT_EQ(manifest.rowOps.size(), 1u);
    CColumnDesc desc(nullptr, 8);
    std::vector<std::u16string> names;
    DescribeTable(manifest.tables[0], desc, names);
    ASSERT_EQ(desc.GetColCnt(), std::size(cases) + 1);

    CLocalFileProxy proxy(fs::path(manifest.dataPath).u16string());
    std::vector<BYTE> buffer(8192);
    // ReadPage gets the address of this pointer, so everything after the call works from page and
    // not from buffer.
    BYTE* page = buffer.data();
    const BYTE* row = nullptr;
    const auto& op = manifest.rowOps[0];
    ASSERT_EQ(proxy.ReadPage(op.after.file, op.after.page, manifest.tables[0].objectId, &page), 1);
    // The image writes torn-page bits: the page's sectors end in the
    // pattern until they are restored.
    EXPECT_EQ(CheckTornPage(page), 0);
    ASSERT_EQ(GetRowFromPage(page, op.after.slot, &row), 1);
    ASSERT_NE(row, nullptr);
    // This is the room from the row to the end of the page, an upper bound and not the row's
    // length. GetRowLength works the length out from the row itself.
    const uint32_t rowBytes = static_cast<uint32_t>(page + 8192 - row);
    // The lambda looks up the slot's length in the manifest. It returns 0 if no slot matches,
    // which then fails against the length of a real row.
    EXPECT_EQ(GetRowLength(row, rowBytes), [&] {
        for (const auto& p : manifest.rowPages)
            for (const auto& s : p.slots)
                if (p.page == op.after.page && s.slot == op.after.slot) return static_cast<uint32_t>(s.length);
        return 0u;
    }());
    for (uint32_t i = 0; i < desc.GetColCnt(); ++i) {
        const CColumn& c = desc.GetColumn(i);
        SCOPED_TRACE(i == 0 ? std::string("id") : std::string(cases[i - 1].type) + " " + cases[i - 1].value);
        const SorbexTesting::ColumnSlice s = SorbexTesting::SliceColumn(row, rowBytes, desc, i);
        ASSERT_TRUE(s.ok);
        ASSERT_FALSE(s.null);
        char text[1024];
        // Goes in as the column's type and comes back as the type of the value. They differ for a
        // sql_variant, whose value has a base type of its own, as the check at the end of the loop
        // demands.
        uint8_t type = c.xtype;
        ASSERT_EQ(FormatColumnValue(c, s.value, s.length, text, sizeof text, 0, 0, &type), 1) << SbxGetLastErrorMsg();
        ASSERT_LT(i, op.values.size() + 0u);
        // Two separate checks: the builder's own idea of the text, and the text written by hand in
        // the case. The id column has no case and gets only the first.
        EXPECT_EQ(std::string(text), op.values[i].after) << "the manifest";
        if (i > 0) {
            EXPECT_EQ(std::string(text), cases[i - 1].text);
        }
        if (c.xtype == XType::kSqlVariant) {
            EXPECT_NE(type, XType::kSqlVariant);
        }
    }
}

// The builder's round trip of every type (its limits, NULLs, empty
// strings, a 38-digit decimal, negative money, the first and last dates),
// read by the reader from the data page and from the log backup's
// INSERT_ROWS record: each value's text is the manifest's and the case's.
// text, ntext and image are left to the BLOB reader: their row bytes are a
// pointer or an in-row root, not the value.
TEST_F(FormatTest, EveryTypeOfTheRoundTripReadsBackFromPageAndLog) {
    struct Case {
        const char* type;
        std::vector<std::string> values;  // one per row; NULL for a null
        std::vector<std::string> texts;   // the reader's text of each
    };
    // The two neighbouring bit columns hold different values in each row (0, 1, NULL against 1, 0,
    // 1), so reading the wrong bit of a shared byte shows. The varchar columns hold both an empty
    // string and a NULL, which must come out as "" and "NULL".
    const std::vector<Case> cases = {
        {"tinyint", {"0", "255", "NULL"}, {"0", "255", "NULL"}},
        {"smallint", {"-32768", "32767", "NULL"}, {"-32768", "32767", "NULL"}},
        {"int", {"-2147483648", "2147483647", "NULL"}, {"-2147483648", "2147483647", "NULL"}},
        {"bigint", {"-9223372036854775808", "9223372036854775807", "NULL"},
         {"-9223372036854775808", "9223372036854775807", "NULL"}},
        {"bit", {"0", "1", "NULL"}, {"0", "1", "NULL"}},
        {"bit", {"1", "0", "1"}, {"1", "0", "1"}},
        {"decimal(38,0)", {"99999999999999999999999999999999999999", "-99999999999999999999999999999999999999", "NULL"},
         {"99999999999999999999999999999999999999", "-99999999999999999999999999999999999999", "NULL"}},
        {"numeric(10,4)", {"123456.7891", "-0.5", "12.3400"}, {"123456.7891", "-0.5", "12.34"}},
        {"decimal(5,2)", {"0.00", "-123.00", "0.50"}, {"0", "-123", "0.5"}},
        {"money", {"-922337203685477.5808", "922337203685477.5807", "-0.5"},
         {"-922337203685477.5808", "922337203685477.5807", "-0.5000"}},
        {"money", {"0", "-1.5", "NULL"}, {"0.0000", "-1.5000", "NULL"}},
        {"smallmoney", {"-214748.3648", "214748.3647", "-1.5"}, {"-214748.3648", "214748.3647", "-1.5000"}},
        {"real", {"3.5", "0.1", "NULL"}, {"3.5", "0.10000000149011612", "NULL"}},
        {"float", {"1e308", "-2.2250738585072014e-308", "0"}, {"1e+308", "-2.2250738585072014e-308", "0"}},
        {"datetime", {"1753-01-01", "9999-12-31 23:59:59.997", "1900-01-01"},
         {"1753-01-01 00:00:00.000", "9999-12-31 23:59:59.997", "1900-01-01 00:00:00.000"}},
        {"smalldatetime", {"1900-01-01", "2079-06-06 23:59", "NULL"}, {"1900-01-01 00:00", "2079-06-06 23:59", "NULL"}},
        {"char(5)", {"ab", "", "abcde"}, {"ab   ", "     ", "abcde"}},
        {"varchar(10)", {"", "abcdefghij", "NULL"}, {"", "abcdefghij", "NULL"}},
        {"nchar(3)", {"abc", "a", "NULL"}, {"abc", "a  ", "NULL"}},
        {"nvarchar(10)", {"wide", "", "NULL"}, {"wide", "", "NULL"}},
        {"binary(4)", {"0x01", "0xffffffff", "NULL"}, {"0x01000000", "0xffffffff", "NULL"}},
        {"varbinary(8)", {"0x", "0x0102030405060708", "NULL"}, {"0x", "0x0102030405060708", "NULL"}},
        {"uniqueidentifier", {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "00000000-0000-0000-0000-000000000000", "NULL"},
         {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "00000000-0000-0000-0000-000000000000", "NULL"}},
        {"sql_variant", {"int:5", "nvarchar(10):abc", "decimal(10,2):1.50"}, {"5", "abc", "1.5"}},
        {"sql_variant", {"money:-1.5", "varbinary(4):0x0a0b", "datetime:2000-01-01"},
         {"-1.5000", "0x0a0b", "2000-01-01 00:00:00.000"}},
    };
    std::string script = "database V\nvlf size=256KB\ntable every\ncolumn every id int\n";
    for (size_t c = 0; c < cases.size(); ++c)
        script += "column every c" + std::to_string(c) + " " + cases[c].type + " null\n";
    // The timestamp has no case because the script gives it no value. It is checked only against
    // the manifest, and it is the second of the two extra columns in the count below.
    script += "column every stamp timestamp\nbegin X\n";
    // Row r takes the r-th value of every case, so each case needs three values and three texts.
    for (size_t r = 0; r < 3; ++r) {
        script += "row insert X every as=r" + std::to_string(r) + " id=" + std::to_string(r);
        for (size_t c = 0; c < cases.size(); ++c) script += " c" + std::to_string(c) + "=\"" + cases[c].values[r] + "\"";
        script += "\n";
    }
    script += "commit X\nbackup log every.trn\n";
    ImageManifest manifest;
    ASSERT_TRUE(Build(script, manifest));
    CColumnDesc desc(nullptr, 8);
    std::vector<std::u16string> names;
    DescribeTable(manifest.tables[0], desc, names);
    ASSERT_EQ(desc.GetColCnt(), cases.size() + 2);

    std::string backup;
    for (const auto& b : manifest.backups)
        if (b.type == 'L') backup = b.path;
    ASSERT_FALSE(backup.empty());
    // Kept in a variable of its own because the array after it holds only a pointer to its
    // characters.
    const std::u16string backupName = fs::path(backup).u16string();
    const char16_t* backups[1] = {backupName.c_str()};
    SorbexTesting::Walked walked;
    {
        // The backup's file proxies are the caller's to give back.
        CVlog vlog;
        const int attached = vlog.AttachBackups("V", 1, backups);
        // The result is tested only after ReleaseBackupProxies. An ASSERT here would leave the
        // test on failure and skip the release. The records hold their bytes in vectors of their
        // own, so they can be used after vlog is gone.
        if (attached) walked = SorbexTesting::Walk(vlog, true);
        vlog.ReleaseBackupProxies();
        ASSERT_EQ(attached, 1) << SbxGetLastErrorMsg();
    }
    ASSERT_TRUE(walked.ok) << walked.error;

    CLocalFileProxy proxy(fs::path(manifest.dataPath).u16string());
    ASSERT_EQ(manifest.rowOps.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
        const auto& op = manifest.rowOps[r];
        std::vector<BYTE> buffer(8192);
        BYTE* page = buffer.data();
        ASSERT_EQ(proxy.ReadPage(op.after.file, op.after.page, manifest.tables[0].objectId, &page), 1);
        // Puts the sectors' last bytes back in place, so it has to run before a row is looked up
        // or read. A row lying across a sector's end would otherwise hold bytes of the pattern.
        CheckTornPage(page);
        const BYTE* onPage = nullptr;
        ASSERT_EQ(GetRowFromPage(page, op.after.slot, &onPage), 1);
        ASSERT_NE(onPage, nullptr);
        const std::vector<uint8_t>* record = nullptr;
        // A record is found by the three parts of its LSN: file sequence, block and slot. If none
        // matches, the pointer stays null and the ASSERT below stops the test.
        for (const auto& w : walked.records)
            if (w.lsn.vlfNum == op.lsns[0].seq && w.lsn.blockNum == op.lsns[0].block && w.lsn.slotNum == op.lsns[0].slot)
                record = &w.bytes;
        ASSERT_NE(record, nullptr) << "the insert's record in the backup";
        uint16_t logLength = 0;
        const BYTE* inLog = GetRawRecordRow(record->data(), &logLength);
        ASSERT_NE(inLog, nullptr);
        const uint32_t pageBytes = static_cast<uint32_t>(page + 8192 - onPage);
        // The row was logged as it lies on the page, so the two lengths must agree although they
        // are reached differently: one is computed from the row, the other is given by the record.
        ASSERT_EQ(GetRowLength(onPage, pageBytes), logLength);
        EXPECT_EQ(GetRowLength(inLog, logLength), logLength);
        // Both images go through the same checks but with different bounds: the page leaves bytes
        // behind the row, while the logged row ends exactly at its length. A reader that relies on
        // slack behind the row would fail on the second.
        const struct {
            const char* where;
            const BYTE* row;
            uint32_t bytes;
        } images[] = {{"page", onPage, pageBytes}, {"log", inLog, logLength}};
        for (const auto& image : images) {
            for (uint32_t i = 0; i < desc.GetColCnt(); ++i) {
                const CColumn& c = desc.GetColumn(i);
                SCOPED_TRACE(std::string(image.where) + " row " + std::to_string(r) + " column " +
                             std::to_string(i));
                const SorbexTesting::ColumnSlice s = SorbexTesting::SliceColumn(image.row, image.bytes, desc, i);
                ASSERT_TRUE(s.ok);
                // A null is never given to the formatter. The word stands in for it here because
                // the cases and the manifest write nulls the same way.
                std::string text = "NULL";
                if (!s.null) {
                    char out[1024];
                    uint8_t type = c.xtype;
                    ASSERT_EQ(FormatColumnValue(c, s.value, s.length, out, sizeof out, 0, 0, &type), 1)
                        << SbxGetLastErrorMsg();
                    text = out;
                }
                ASSERT_LT(i, op.values.size());
                EXPECT_EQ(text, op.values[i].after) << "the manifest";
                // Column 0 is the id, which equals the row number. The columns up to cases.size()
                // have a case, and the timestamp after them falls through with the manifest's
                // check alone.
                if (i == 0) {
                    EXPECT_EQ(text, std::to_string(r));
                } else if (i <= cases.size()) {
                    EXPECT_EQ(text, cases[i - 1].texts[r]);
                }
            }
        }
    }
}

// Makes a column for bytes written by hand. The fixed name is a literal, so the pointer stays
// valid in copies of the column, and it is the name expected in the unknown type's error message.
CColumn Column(uint8_t xtype, uint16_t length = 0, uint8_t precision = 0, uint8_t scale = 0) {
    CColumn c;
    c.name = u"col";
    c.xtype = xtype;
    c.length = length;
    c.xprec = precision;
    c.xscale = scale;
    return c;
}

// Stored bytes the builder cannot write: datetime ticks, the raw-bytes
// prefix, unknown types, sql_variant's base type, decimals that do not fit.
TEST(FormatValueTest, StoredBytesFormat) {
    struct Case {
        const char* name;
        CColumn column;
        std::vector<uint8_t> bytes;
        int raw;
        int result;
        std::string text;
        uint8_t typeOut;
    };
    // A datetime is stored as ticks of 1/300 second in four bytes, then days since 1900 in four.
    // The bytes 43, 1 are 43 + 256 = 299 ticks, or 996.67 ms, shown as .997. A decimal starts with
    // a sign byte, 1 for positive: 0xE8, 3 is 1000, four digits where the precision allows two, so
    // it fails. A decimal zero with the negative sign prints as plain 0.
    const Case cases[] = {
        {"datetime 0 0", Column(XType::kDateTime), {0, 0, 0, 0, 0, 0, 0, 0}, 0, 1, "1900-01-01 00:00:00.000", 61},
        {"datetime 299 ticks", Column(XType::kDateTime), {43, 1, 0, 0, 0, 0, 0, 0}, 0, 1, "1900-01-01 00:00:00.997", 61},
        {"int 1 raw", Column(XType::kInt), {1, 0, 0, 0}, 1, 1, "(0x01000000) 1", 56},
        {"unknown raw", Column(200), {0xAB, 0xCD}, 1, 1, "(0xabcd) ", 200},
        {"unknown", Column(200), {0xAB}, 0, 0, "", 200},
        {"variant int", Column(XType::kSqlVariant), {56, 1, 7, 0, 0, 0}, 0, 1, "7", 56},
        {"char raw keeps its bytes", Column(XType::kChar, 3), {'a', 'b', 'c'}, 1, 1, "abc", 175},
        {"guid byte order", Column(XType::kUniqueIdentifier),
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 0, 1,
         "33221100-5544-7766-8899-aabbccddeeff", 36},
        {"decimal negative zero", Column(XType::kDecimal, 5, 5, 2), {0, 0, 0, 0, 0}, 0, 1, "0", 106},
        {"decimal too many digits", Column(XType::kDecimal, 5, 2, 0), {1, 0xE8, 3, 0, 0}, 0, 0, "", 106},
        {"timestamp", Column(XType::kTimestamp, 8), {0, 0, 0, 0, 0, 0, 0x12, 0x34}, 0, 1, "0x0000000000001234", 189},
        {"int 0", Column(XType::kInt), {0, 0, 0, 0}, 0, 1, "0", 56},
        {"smallint lowest", Column(XType::kSmallInt), {0x00, 0x80}, 0, 1, "-32768", 52},
        {"tinyint 0", Column(XType::kTinyInt), {0}, 0, 1, "0", 48},
        {"bigint highest", Column(XType::kBigInt), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 1,
         "9223372036854775807", 127},
        {"int too short", Column(XType::kInt), {1, 0}, 0, 0, "", 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[256];
        // Filled with a character other than zero, so that a terminator the formatter did not
        // write cannot be there by luck.
        std::memset(text, 'x', sizeof text);
        uint8_t type = c.column.xtype;
        // Clears the message of earlier cases, so the text checked at the end of the loop can only
        // come from this call.
        SbxSetLastErrorMsg("");
        const int result = FormatColumnValue(c.column, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), text,
                                             sizeof text, 0, c.raw, &type);
        EXPECT_EQ(result, c.result);
        // The type is checked for failed calls as well: they must leave the column's type in
        // place. The text is compared only after a success.
        EXPECT_EQ(type, c.typeOut);
        if (c.result) {
            EXPECT_EQ(std::string(text), c.text);
        }
        if (std::string(c.name) == "unknown") {
            EXPECT_EQ(SbxGetLastErrorMsg(), "Unknown xtype 200, tab name col");
        }
    }
}

// Integer texts against the standard library's: both ends of every integer
// type, the powers of ten and their neighbours (a digit count's first and
// last number), and the neighbours of 2^32, where the digits are worked
// out in 64 bits; money's whole part the same way.
TEST(FormatValueTest, IntegerDigitsOfEveryMagnitude) {
    std::vector<int64_t> values = {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT32_MIN, INT32_MAX,
                                   4294967295ll, 4294967296ll, 4294967297ll, -4294967295ll, -4294967296ll};
    // The bound keeps 10 * p - 1 within 64 bits: the last p is 10^17, and the next, 10^18, is
    // above INT64_MAX / 10. For p = 100 the values are 99, 100, 101 and 999, each with its
    // negative. Numbers of 19 digits come from the limits in the list above.
    for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10)
        for (int64_t v : {p - 1, p, p + 1, 10 * p - 1}) {
            values.push_back(v);
            values.push_back(-v);
        }
    for (const int64_t v : values) {
        SCOPED_TRACE(v);
        uint8_t bytes[8];
        ByteIo::PutU64(bytes, static_cast<uint64_t>(v));
        const std::string expected = std::to_string(v);
        char text[64];
        uint8_t type = XType::kBigInt;
        ASSERT_EQ(FormatColumnValue(Column(XType::kBigInt), bytes, 8, text, sizeof text, 0, 0, &type), 1);
        EXPECT_EQ(std::string(text), expected);
        if (v >= INT32_MIN && v <= INT32_MAX) {
            type = XType::kInt;
            // Reads the first four of the same eight bytes. The integer is stored low byte first,
            // so these are its low half, and that is the whole value once it fits 32 bits.
            ASSERT_EQ(FormatColumnValue(Column(XType::kInt), bytes, 4, text, sizeof text, 0, 0, &type), 1);
            EXPECT_EQ(std::string(text), expected);
        }
        // Money of v ten-thousandths: the whole part's digits, then four.
        type = XType::kMoney;
        uint8_t money[8];
        ByteIo::PutU64(money, static_cast<uint64_t>(v));
        ASSERT_EQ(FormatColumnValue(Column(XType::kMoney), money, 8, text, sizeof text, 0, 0, &type), 1);
        // Negating INT64_MIN as a signed number would overflow. The unsigned subtraction wraps to
        // 9223372036854775808, which is the right magnitude and gives the text
        // -922337203685477.5808.
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%04u", static_cast<unsigned>(magnitude % 10000));
        // The sign is written apart from the digits because a whole part of zero would lose it: -5
        // has magnitude 5, so the parts are "-", "0" and ".0005".
        EXPECT_EQ(std::string(text), (v < 0 ? "-" : "") + std::to_string(magnitude / 10000) + fraction);
    }
}

// DECIMAL(38,0) digits against a 128-bit reference: powers of ten and
// their neighbours (zeros inside and at the end of the text) and values of
// every word count.
TEST(FormatValueTest, DecimalDigitsOfEveryMagnitude) {
    using U128 = unsigned __int128;
    std::vector<U128> values = {1, 9, 10, 9999, 10000, 10001, 12340000, 100000000, 4294967295u, 4294967296u};
    U128 power = 1;
    // Pushes 10^0 to 10^37 with their neighbours. When the loop ends power is 10^38, which still
    // fits 128 bits but has 39 digits, one more than the type holds. The next loop uses it as its
    // bound.
    for (int i = 0; i < 38; ++i, power *= 10) {
        values.push_back(power);
        values.push_back(power - 1);
        values.push_back(power + 1);
    }
    U128 x = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 200; ++i) {
        // A fixed start and recurrence give the same values in every run, so a failure can be
        // repeated. The unsigned arithmetic wraps by definition.
        x = x * 6364136223846793005u + 1442695040888963407u;
        // The remainder is taken before the shift, so no value has more than 38 digits. Shifting
        // by 0 to 119 bits then spreads the values over one to four 32-bit words.
        values.push_back(x % (power - 1) >> (i % 120));
    }
    for (const U128 v : values) {
        std::string expected;
        // Builds the reference text digit by digit because std::to_string has no 128-bit form.
        // Zero yields no digit at all and gets its "0" on the line after.
        for (U128 rest = v; rest != 0; rest /= 10) expected.insert(expected.begin(), static_cast<char>('0' + rest % 10));
        if (expected.empty()) expected = "0";
        // One sign byte, 1 for positive, then the magnitude as four 32-bit words with the lowest
        // first: 17 bytes, the storage size at precision 38.
        uint8_t stored[17] = {1};
        for (int w = 0; w < 4; ++w) ByteIo::PutU32(stored + 1 + 4 * w, static_cast<uint32_t>(v >> (32 * w)));
        char text[64];
        SCOPED_TRACE(expected);
        ASSERT_EQ(FormatDecimalValue(XType::kDecimal, 38, 0, stored, sizeof stored, text, sizeof text), 1);
        EXPECT_EQ(std::string(text), expected);
        // The same digits are read again as a negative number of scale 4, which tests the sign and
        // the placing of the point.
        stored[0] = 0;
        ASSERT_EQ(FormatDecimalValue(XType::kNumeric, 38, 4, stored, sizeof stored, text, sizeof text), 1);
        // Cuts the reference text at the fourth digit from the end. "12340000" gives "1234" and
        // "0000", and with the trailing zeros dropped the result is -1234. "9" has no whole part,
        // so it becomes "0" with the fraction padded to "0009", or -0.0009.
        std::string scaled = expected.size() > 4 ? expected.substr(0, expected.size() - 4) : "0";
        std::string fraction = std::string(expected.size() >= 4 ? 0 : 4 - expected.size(), '0') +
                               expected.substr(expected.size() > 4 ? expected.size() - 4 : 0);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        // A zero has no sign.
        EXPECT_EQ(std::string(text), (v == 0 ? "" : "-") + scaled + (fraction.empty() ? "" : "." + fraction));
    }
}

TEST(FormatValueTest, WideOutputIsUtf16) {
    char text[64];
    uint8_t type = XType::kInt;
    const uint8_t bytes[4] = {0xFE, 0xFF, 0xFF, 0xFF};
    // The first of the two numbers after the size asks for wide text. The size is still given in
    // bytes, so the buffer holds half as many UTF-16 units.
    ASSERT_EQ(FormatColumnValue(Column(XType::kInt), bytes, 4, text, sizeof text, 1, 0, &type), 1);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), u"-2");
    // The length passed with these is 6 bytes for three characters, as nvarchar lengths are stored
    // in bytes.
    const uint8_t wide[6] = {'a', 0, 0xE9, 0, 'z', 0};
    type = XType::kNVarChar;
    ASSERT_EQ(FormatColumnValue(Column(XType::kNVarChar, 6), wide, 6, text, sizeof text, 1, 0, &type), 1);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), u"a\u00e9z");
}

// Character values are text of their column's collation: a char, varchar
// or text value is read in the code page of the collation's locale (a
// binary collation's too) or the one a SQL collation names, compared under it, and handed out in the
// process code page, as UTF-16, or whole in a key text; nvarchar key texts
// keep every character whatever the process code page is.
TEST(FormatValueTest, CharacterValuesAreReadInTheirCollationsCodePage) {
    // The stored bytes and the UTF-8 text spell the same characters, and the wide text is derived
    // from the UTF-8 one, so a new case needs no third spelling.
    struct Case {
        const char16_t* collation;
        unsigned codePage;
        std::string stored;  // the value's bytes in the code page
        std::string utf8;    // what they read as
    };
    // CP1 in a SQL collation's name means code page 1252, not 1. Some plain letters are written as
    // escapes, such as \x64 for d: a letter from a to f right after a hex escape would be read as
    // part of it.
    const Case cases[] = {
        {u"SQL_Latin1_General_CP1_CI_AS", 1252, "Caf\xe9", "Caf\xc3\xa9"},
        {u"Latin1_General_CI_AS", 1252, "\xc0 la cr\xe8me", "\xc3\x80 la cr\xc3\xa8me"},
        {u"Latin1_General_BIN", 1252, "Caf\xe9", "Caf\xc3\xa9"},
        {u"Cyrillic_General_CI_AS", 1251, "\xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8"},
        {u"Polish_CS_AS", 1250, "\xb3\xf3\x64\x9f", "\xc5\x82\xc3\xb3\x64\xc5\xba"},
        {u"Japanese_CI_AS", 932, "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
        {u"Greek_CI_AS", 1253, "\xe1\xe2", "\xce\xb1\xce\xb2"},
        // A SQL collation names its code page; Latin1_General's locale
        // only gives the sort order.
        {u"SQL_Latin1_General_CP1251_CI_AS", 1251, "\xcf\xf0\xe8\xe2\xe5\xf2",
         "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {u"SQL_Latin1_General_CP1250_CS_AS", 1250, "\xa3\xf3\x64\x9f", "\xc5\x81\xc3\xb3\x64\xc5\xba"},
        {u"SQL_Latin1_General_CP1253_CI_AI", 1253, "\xe1\xe2\xe3", "\xce\xb1\xce\xb2\xce\xb3"},
        {u"SQL_Latin1_General_CP437_BIN", 437, "\x80\x81\x82", "\xc3\x87\xc3\xbc\xc3\xa9"},
        {u"SQL_Latin1_General_Pref_CP850_CI_AS", 850, "\xa5\x6f\xa4\x6f", "\xc3\x91\x6f\xc3\xb1\x6f"},
        {u"SQL_Latin1_General_CP1_CS_AS", 1252, "\x43\x61\x66\xe9", "\x43\x61\x66\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.collation, c.collation + Utf16Length(c.collation)));
        CColumn column = Column(XType::kVarChar, 40);
        ASSERT_EQ(SetColumnCollation(c.collation, &column), 1);
        EXPECT_EQ(ColumnCodePage(column), c.codePage);
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.stored.data());
        const auto n = static_cast<uint32_t>(c.stored.size());
        char text[128];
        // Both types get the bytes at their stored length. The char value is not padded to the
        // column's 40, because the formatter goes by the length it is given.
        for (uint8_t xtype : {XType::kVarChar, XType::kChar}) {
            column.xtype = xtype;
            uint8_t type = xtype;
            ASSERT_EQ(FormatColumnValue(column, bytes, n, text, sizeof text, kValueTextNarrow, 0, &type), 1);
            // Narrow text comes out in the process code page, so comparing it with UTF-8 relies on
            // that being the code page here. The end of this test sets another one and must put it
            // back.
            EXPECT_EQ(std::string(text), c.utf8);
            ASSERT_EQ(FormatColumnValue(column, bytes, n, text, sizeof text, kValueTextWide, 0, &type), 1);
            std::u16string wide;
            ASSERT_TRUE(MultiByteToUtf16(CP_UTF8, c.utf8.data(), c.utf8.size(), wide));
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), wide);
        }
        // A text value from its pages, as the row decoder hands it out.
        ASSERT_EQ(CodePageText(c.codePage, bytes, n, kValueTextNarrow, text, sizeof text), 1);
        EXPECT_EQ(std::string(text), c.utf8);
        // Two different values never compare equal, the same one always does.
        std::string other = c.stored;
        // Flips the lowest bit of the last byte, which turns 0xE9 into 0xE8, é into è in code page
        // 1252. A new case has to end in a byte whose neighbour is a different character under its
        // collation, case and accent rules included.
        other.back() = static_cast<char>(other.back() ^ 1);
        EXPECT_NE(CompareKeyValue(bytes, n, reinterpret_cast<const uint8_t*>(other.data()),
                                  static_cast<uint32_t>(other.size()), column),
                  0);
        EXPECT_EQ(CompareKeyValue(bytes, n, bytes, n, column), 0);
    }
    // Under a case-insensitive collation of code page 1252, 'CAFÉ' = 'café'.
    CColumn latin = Column(XType::kVarChar, 10);
    // Fills the locale and the three comparison flags one by one, and the key comparison below
    // works from these. 0xC9 and 0xE9 are É and é in code page 1252.
    ASSERT_EQ(ParseCollationName(u"Latin1_General_CI_AS", &latin.locale, &latin.caseSensitive,
                                 &latin.accentSensitive, &latin.binary),
              1);
    EXPECT_EQ(CompareKeyValue(reinterpret_cast<const uint8_t*>("CAF\xc9"), 4, reinterpret_cast<const uint8_t*>("caf\xe9"),
                              4, latin),
              0);

    // Under a process code page of 1252: a Cyrillic varchar reads as '?',
    // but two Cyrillic nvarchar keys keep two key texts.
    const unsigned saved = GetACP();
    // This changes the whole process. The checks from here to the restoring call are EXPECT and
    // not ASSERT, since a fatal one would leave the test early and keep 1252 for the tests after
    // it.
    SetAnsiCodePage(1252);
    char a[64], b[64];
    uint8_t type = XType::kNVarChar;
    // Both values start with the same letter and differ only in the second, so only a text that
    // keeps every character tells them apart.
    const uint8_t first[4] = {0x1F, 0x04, 0x40, 0x04}, second[4] = {0x1F, 0x04, 0x38, 0x04};  // "Пр", "Пи"
    const CColumn nvarchar = Column(XType::kNVarChar, 8);
    // The call succeeds although the letters have no place in the code page: the loss is not
    // reported, which is why such a text cannot serve as a key.
    EXPECT_EQ(FormatColumnValue(nvarchar, first, 4, a, sizeof a, kValueTextNarrow, 0, &type), 1);
    EXPECT_EQ(FormatColumnValue(nvarchar, second, 4, b, sizeof b, kValueTextNarrow, 0, &type), 1);
    EXPECT_STREQ(a, b) << "the process code page has no Cyrillic";
    EXPECT_EQ(FormatColumnValue(nvarchar, first, 4, a, sizeof a, kValueTextUtf8, 0, &type), 1);
    EXPECT_EQ(FormatColumnValue(nvarchar, second, 4, b, sizeof b, kValueTextUtf8, 0, &type), 1);
    EXPECT_EQ(std::string(a), "\xd0\x9f\xd1\x80");
    EXPECT_EQ(std::string(b), "\xd0\x9f\xd0\xb8");
    CColumn cafe = latin;
    // The variable is also an output and still holds the nvarchar type of the calls before, so it
    // is set again for the varchar column.
    type = XType::kVarChar;
    EXPECT_EQ(FormatColumnValue(cafe, reinterpret_cast<const uint8_t*>("Caf\xe9"), 4, a, sizeof a, kValueTextNarrow, 0,
                                &type),
              1);
    EXPECT_EQ(std::string(a), "Caf\xe9") << "text of code page 1252 is handed out as it is stored";
    // Puts back the code page read before the change, as the other tests' narrow texts depend on
    // it.
    SetAnsiCodePage(saved);
}

// A sql_variant's character value carries its own collation in its header
// (the locale in the low 20 bits, then the comparison flags): it reads in
// that collation's code page, whatever the variant column's is, and
// compares under it.
TEST(FormatValueTest, AVariantsTextIsReadInItsOwnCollation) {
    struct Case {
        uint32_t collation;
        std::string stored;
        std::string utf8;
    };
    const Case cases[] = {
        {0x00D00419, "\xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8"},  // Cyrillic_General_CI_AS
        {0x00D00411, "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},  // Japanese_CI_AS
        {0x00D00405, "\xb3\xf3", "\xc5\x82\xc3\xb3"},                    // Czech_CI_AS
        {0x00D00409, "Caf\xe9", "Caf\xc3\xa9"},                          // Latin1_General_CI_AS
    };
    // The column gets no collation of its own, so the code page can only come from the value's
    // header.
    const CColumn variant = Column(XType::kSqlVariant, 8016);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.collation);
        // The header takes 8 bytes: the base type, a byte 1, the maximum length 40 in two bytes,
        // and the collation in four. The characters follow it.
        std::vector<uint8_t> value = {XType::kVarChar, 1, 40, 0};
        // Writes the collation low byte first: 0x00D00419 becomes 19 04 D0 00.
        for (int i = 0; i < 4; ++i) value.push_back(static_cast<uint8_t>(c.collation >> (8 * i)));
        value.insert(value.end(), c.stored.begin(), c.stored.end());
        char text[128];
        // Starts as 0, so the varchar type checked after the call must have been set by the
        // formatter from the header.
        uint8_t type = 0;
        ASSERT_EQ(FormatColumnValue(variant, value.data(), static_cast<uint32_t>(value.size()), text, sizeof text,
                                    kValueTextNarrow, 0, &type),
                  1);
        EXPECT_EQ(type, XType::kVarChar);
        EXPECT_EQ(std::string(text), c.utf8);
        ASSERT_EQ(FormatColumnValue(variant, value.data(), static_cast<uint32_t>(value.size()), text, sizeof text,
                                    kValueTextUtf8, 0, &type),
                  1);
        EXPECT_EQ(std::string(text), c.utf8);
        // Two different values are two keys.
        std::vector<uint8_t> other = value;
        // Changes the last character only. The header stays the same, so the two values differ in
        // text and not in type or collation.
        other.back() ^= 1;
        EXPECT_NE(CompareKeyValue(value.data(), static_cast<uint32_t>(value.size()), other.data(),
                                  static_cast<uint32_t>(other.size()), variant),
                  0);
        EXPECT_EQ(CompareKeyValue(value.data(), static_cast<uint32_t>(value.size()), value.data(),
                                  static_cast<uint32_t>(value.size()), variant),
                  0);
    }
    // The value's case-insensitive collation makes 'CAFÉ' and 'café' one key.
    std::vector<uint8_t> upper = {XType::kVarChar, 1, 40, 0, 0x09, 0x04, 0xD0, 0x00, 'C', 'A', 'F', 0xC9};
    std::vector<uint8_t> lower = {XType::kVarChar, 1, 40, 0, 0x09, 0x04, 0xD0, 0x00, 'c', 'a', 'f', 0xE9};
    // The 12 bytes are the 8 of the header and four characters.
    EXPECT_EQ(CompareKeyValue(upper.data(), 12, lower.data(), 12, variant), 0);
    // A binary collation keeps them apart.
    upper[6] = lower[6] = 0x00;
    // Bytes 6 and 7 are the upper half of the collation, which goes from 0x00D00409 to 0x01000409.
    // The locale in the lower bits is unchanged, so the different outcome comes from the flags
    // alone.
    upper[7] = lower[7] = 0x01;
    EXPECT_NE(CompareKeyValue(upper.data(), 12, lower.data(), 12, variant), 0);
}

// Key texts parsed back to stored bytes, so that keys compare by value;
// texts of another form, or out of range, do not parse.
TEST(FormatValueTest, ValueTextsParseToTheirStoredBytes) {
    // For a text that must not parse, bytes is left empty and is not compared.
    struct Case {
        const char* name;
        CColumn column;
        const char* text;
        int result;
        std::vector<uint8_t> bytes;
    };
    // The bytes are the scaled value, low byte first. Money counts ten-thousandths: 5.5 is 55000,
    // or 0xD6D8, and -1 is -10000, or 0xFFFFD8F0. Under decimal(9,3) 2.5 is 2500, or 0x09C4,
    // behind its sign byte. One second is 300 ticks, or 0x012C, and the day before 1900-01-01 is
    // day -1. Digits that would be lost, as in 4.5 for an int or 1.00001 for money, make the parse
    // fail instead of rounding.
    const Case cases[] = {
        {"int", Column(XType::kInt), "42", 1, {42, 0, 0, 0}},
        {"int negative", Column(XType::kInt), "-2", 1, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"int too large", Column(XType::kInt), "2147483648", 0, {}},
        {"tinyint negative", Column(XType::kTinyInt), "-1", 0, {}},
        {"int with a point", Column(XType::kInt), "4.0", 1, {4, 0, 0, 0}},
        {"int with a fraction", Column(XType::kInt), "4.5", 0, {}},
        {"money", Column(XType::kMoney), "5.5", 1, {0xD8, 0xD6, 0, 0, 0, 0, 0, 0}},
        {"smallmoney negative", Column(XType::kSmallMoney), "-1", 1, {0xF0, 0xD8, 0xFF, 0xFF}},
        {"money of five decimals", Column(XType::kMoney), "1.00001", 0, {}},
        {"decimal", Column(XType::kDecimal, 5, 9, 3), "2.5", 1, {1, 0xC4, 0x09, 0, 0}},
        {"decimal negative", Column(XType::kNumeric, 9, 19, 0), "-7", 1, {0, 7, 0, 0, 0, 0, 0, 0, 0}},
        {"decimal over its precision", Column(XType::kDecimal, 5, 3, 0), "1000", 0, {}},
        {"datetime", Column(XType::kDateTime), "1900-01-02 00:00:01", 1, {0x2C, 1, 0, 0, 1, 0, 0, 0}},
        {"datetime of ticks", Column(XType::kDateTime), "1900-01-01 00:00:00.997", 1, {43, 1, 0, 0, 0, 0, 0, 0}},
        {"datetime before 1900", Column(XType::kDateTime), "1899-12-31", 1, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"datetime of no day", Column(XType::kDateTime), "2001-02-30", 0, {}},
        {"smalldatetime", Column(XType::kSmallDateTime), "1900-01-03 00:02", 1, {2, 0, 2, 0}},
        {"smalldatetime with seconds", Column(XType::kSmallDateTime), "1900-01-03 00:02:01", 0, {}},
        {"float", Column(XType::kFloat), "0.5", 1, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}},
        {"real", Column(XType::kReal), "-2", 1, {0, 0, 0, 0xC0}},
        {"float of words", Column(XType::kFloat), "half", 0, {}},
        {"guid", Column(XType::kUniqueIdentifier), "33221100-5544-7766-8899-aabbccddeeff", 1,
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"binary", Column(XType::kVarBinary, 4), "0x0aFF", 1, {0x0A, 0xFF}},
        {"binary of odd digits", Column(XType::kBinary, 4), "0x0aF", 0, {}},
        {"bit is compared as text", Column(XType::kBit), "1", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        // The length leaves out the terminator, so the parser is given exactly the characters of
        // the text.
        EXPECT_EQ(ParseValueText(c.column, c.text, static_cast<uint32_t>(std::strlen(c.text)), &bytes), c.result);
        if (c.result) {
            EXPECT_EQ(bytes, c.bytes);
            // The bytes read back as a value equal to the text's.
            char text[128];
            uint8_t type = c.column.xtype;
            ASSERT_EQ(FormatColumnValue(c.column, bytes.data(), static_cast<uint32_t>(bytes.size()), text, sizeof text,
                                        0, 0, &type),
                      1);
            std::vector<uint8_t> again;
            ASSERT_EQ(ParseValueText(c.column, text, static_cast<uint32_t>(std::strlen(text)), &again), 1) << text;
            // The bytes are compared and not the texts, because a value may have several texts:
            // "4.0" parses to 4, is formatted as "4" and must parse to the same bytes again.
            EXPECT_EQ(again, bytes) << text;
        }
    }
}

TEST(FormatValueTest, TypeNames) {
    struct Case {
        uint8_t xtype;
        uint16_t length;
        uint8_t precision, scale;
        const char* text;
    };
    // Lengths are in bytes, so the Unicode types show half of them: 40 gives NVARCHAR(20) and 10
    // gives NCHAR(5). For the decimals the length is not shown, only precision and scale. The last
    // case is an unknown type, marked by its empty text.
    const Case cases[] = {{56, 4, 0, 0, "INT"},          {106, 9, 18, 4, "DECIMAL(18,4)"},
                          {108, 5, 5, 0, "NUMERIC(5,0)"}, {167, 30, 0, 0, "VARCHAR(30)"},
                          {231, 40, 0, 0, "NVARCHAR(20)"}, {173, 8, 0, 0, "BINARY(8)"},
                          {239, 10, 0, 0, "NCHAR(5)"},
                          {98, 8016, 0, 0, "SQL_VARIANT"}, {189, 8, 0, 0, "TIMESTAMP"},
                          {200, 1, 0, 0, ""}};
    for (const Case& c : cases) {
        // The old text proves that an unknown type empties the buffer and does not just return
        // without touching it.
        char text[32] = "stale";
        // The comparison with a bool means the result must be exactly 1 for a known type and 0 for
        // an unknown one.
        EXPECT_EQ(FormatColumnType(c.xtype, c.length, c.precision, c.scale, text, sizeof text), c.text[0] != 0);
        EXPECT_EQ(std::string(text), c.text);
    }
}

}  // namespace
