// The log reader session's own logic: column lists, LSN texts, record
// predicates and texts, and a session without a log reader handle.
#include <gtest/gtest.h>

#include <cstring>

#include "LogReader.h"

namespace {

// Lists are separated by semicolons and the count covers non-empty names, so "a;b;" still gives 2,
// ";a" gives 1 and ";" gives 0. A leading "*" stands for all columns and gives -1, even with a
// name after it as in "*;a".
TEST(LogReaderTest, ColumnLists) {
    struct Count {
        const char16_t* list;
        int count;
    } counts[] = {{u"", 0}, {u"*", -1}, {u"*;a", -1}, {u"a", 1}, {u"a;b", 2}, {u"a;b;", 2}, {u";a", 1}, {u";", 0}};
    for (const Count& c : counts) EXPECT_EQ(GetFilterColumnCount(c.list), c.count);

    struct Filtered {
        const char16_t* name;
        const char16_t* list;
        bool result;
    } cases[] = {
        {u"ab", u"a;abc", false}, {u"ab", u"x;ab", true}, {u"ab", u"*", true},  {u"", u"a;b", false},
        {u"a", nullptr, false},   {nullptr, u"a", false}, {u"b", u"a;b;", true}, {u"AB", u"ab", false},
    };
    // A name matches as a whole entry and with regard to case: "ab" is not found in "a;abc", nor
    // "AB" in "ab". A null name, a null list and an empty name all come back false, while "*"
    // accepts "ab".
    for (const Filtered& c : cases) EXPECT_EQ(IsFilteredColumn(c.name, c.list), c.result);

    int match = 0;
    // One call compares the name with the first entry alone and returns the rest of the list, so a
    // caller walks the list by passing the returned pointer back in.
    const char16_t* next = CheckFilteredColumn(u"ab;cd", u"ab", match);
    EXPECT_EQ(match, 1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(std::u16string(next), u"cd");
    // "cd" is the last entry, so the return is null and ends the walk. "c" is just the start of
    // "cd", so match has to drop from the 1 of the previous call back to 0.
    EXPECT_EQ(CheckFilteredColumn(next, u"c", match), nullptr);
    EXPECT_EQ(match, 0);
}

TEST(LogReaderTest, LogAddressTexts) {
    // The three parts are hexadecimal: "14:1a0:3" reads as 0x14, 0x1a0 and 3. Text of up to 26
    // characters is accepted, leading zeros included. An empty part, a non-hex digit, a fourth
    // part or a slot above ffff is refused.
    struct Case {
        const char* text;
        int ok;
        LSN lsn;
    } cases[] = {
        {"0:0:0", 1, LSN{0, 0, 0}},
        {"14:1a0:3", 1, LSN{0x14, 0x1a0, 3}},
        {"ffffffff:FFFFFFFF:ffff", 1, LSN{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF}},
        {"14:1a0", 0, {}},                       // one separator
        {"000000000000000000001:1:1", 1, LSN{1, 1, 1}},  // 25 characters
        {"0000000000000000000001:1:1", 1, LSN{1, 1, 1}},  // 26 characters
        {"00000000000000000000001:1:1", 0, {}},  // 27 characters
        {"1:2:3:4", 0, {}},
        {"1:2:10000", 0, {}},                    // the slot is 16 bits
        {"1:x:3", 0, {}},
        {"1::3", 0, {}},
    };
    for (const Case& c : cases) {
        // The start value 9:9:9 differs from the expected addresses, so a conversion that reports
        // success without storing a result fails the comparison.
        LSN lsn{9, 9, 9};
        EXPECT_EQ(CLogReader::ConvertLogAddressStringToLSN(c.text, lsn), c.ok) << c.text;
        // A refused text has no expected address, and what lsn holds then is left unchecked.
        if (c.ok) {
            EXPECT_EQ(CompareLsn(lsn, c.lsn), 0) << c.text;
        }
    }
    // The longest text is 8 + 8 + 4 digits with two colons, 22 characters and a terminator, so 32
    // bytes are enough.
    char text[32];
    ASSERT_EQ(CLogReader::ConvertLSNToLogAddressString(LSN{0x14, 0x1a0, 3}, text), 1);
    EXPECT_STREQ(text, "14:1a0:3");
    // A null destination is answered with 0 and not written to.
    EXPECT_EQ(CLogReader::ConvertLSNToLogAddressString(LSN{}, nullptr), 0);
}

TEST(LogReaderTest, RecordPredicatesAndTexts) {
    // The record keeps a pointer to this array, so changing body[26] in the loop changes what the
    // predicates see without setting the record up again.
    uint8_t body[64]{};
    LOGREC_HDR r{};
    r.body = body;
    r.length = 60;
    // Opcodes 2 and 3 are an insert and a delete until the half mark is set; then both count as an
    // update. Opcode 6 with flag bit 1 is an update too, yet not DML. An opcode without a name,
    // such as 200, counts as internal and its text carries the number.
    struct Case {
        uint8_t op;
        bool half;
        uint16_t flagBits;
        int insert, update, remove, internal, dml;
        const char* text;
    } cases[] = {
        {2, false, 0, 1, 0, 0, 0, 1, "INSERT"}, {2, true, 0, 0, 1, 0, 0, 1, "UPDATE"},
        {3, false, 0, 0, 0, 1, 0, 1, "DELETE"}, {3, true, 0, 0, 1, 0, 0, 1, "UPDATE"},
        {4, false, 0, 0, 1, 0, 0, 1, "UPDATE"}, {6, false, 1, 0, 1, 0, 0, 0, "UPDATE"},
        {128, false, 0, 0, 0, 0, 1, 0, "BEGIN_XACT"}, {200, false, 0, 0, 0, 0, 1, 0, "?? unknown (200)"},
    };
    for (const Case& c : cases) {
        r.opcode = c.op;
        r.flagBits = c.flagBits;
        body[26] = c.half ? 1 : 0;
        EXPECT_EQ(CLogReader::IsInsertRecord(r), c.insert) << c.text;
        EXPECT_EQ(CLogReader::IsUpdateRecord(r), c.update) << c.text;
        EXPECT_EQ(CLogReader::IsDeleteRecord(r), c.remove) << c.text;
        EXPECT_EQ(CLogReader::IsInternalRecord(r), c.internal) << c.text;
        EXPECT_EQ(CLogReader::IsDML(r), c.dml) << c.text;
        char text[64];
        CLogReader::GetOpCodeLit(r, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    // A record shorter than 52 bytes carries no update mark.
    r.opcode = 2;
    body[26] = 1;
    // The mark is still set in the body, but a length of 40 is below the 52 bytes needed for it to
    // count, so opcode 2 is an insert again.
    r.length = 40;
    EXPECT_EQ(CLogReader::IsInsertRecord(r), 1);
    char text[64];
    CLogReader::GetContextLit(19, text, sizeof text);
    EXPECT_STREQ(text, "MARK_AS_GHOST");
    CLogReader::GetContextLit(24, text, sizeof text);
    EXPECT_STREQ(text, "?? unknown (24)");
}

// Before the log reader is initialised no handle can be allocated: every
// operation fails and the error text says why.
TEST(LogReaderTest, WithoutAHandleEveryOperationFails) {
    CLogReader reader("mssql");
    // The constructor does not throw when the handle is refused; the error text is already there
    // before the first operation.
    EXPECT_STREQ(reader.GetErrorText(), "Invalid Sbx Handle");
    EXPECT_EQ(reader.Connect("srv", "sa", "pw"), 0);
    long out1 = 0;
    int out2 = 0;
    EXPECT_EQ(reader.Attach("db", 1, 0, 0, nullptr, out1, out2, kCollectTwoPhase, 0), 0);
    EXPECT_EQ(reader.FilterTable("t", "", "", ""), 0);
    EXPECT_EQ(reader.GetFilteredTableCount(), 0u);
    LOGREC_HDR record{};
    int eof = 0;
    EXPECT_EQ(reader.GetNextRecord(&record, 0, eof), 0);
    EXPECT_EQ(reader.DisconnectWithBackupRenaming("/tmp", 1), 0);
    SYSTEMTIME t{};
    EXPECT_EQ(reader.GetCheckPoint(t, nullptr), 0);
}

TEST(LogReaderTest, RangeAndAbortedList) {
    CLogReader reader("mssql");
    reader.SetLogAddressRange("14:1a0:3", nullptr);
    LSN start{};
    reader.GetStartLSNRange(start);
    EXPECT_EQ(CompareLsn(start, LSN{0x14, 0x1a0, 3}), 0);
    // A text that does not parse replaces the earlier start with the null address instead of
    // leaving 14:1a0:3 in force.
    reader.SetLogAddressRange("bad", nullptr);
    reader.GetStartLSNRange(start);
    EXPECT_TRUE(IsNullLsn(start));
    reader.ListAbortedXacts();
    uint16_t high = 0;
    uint32_t low = 0;
    int eof = 0;
    // Running out of transactions is no failure: the call returns 1 and sets eof, so a caller has
    // to look at eof before using high and low.
    ASSERT_EQ(reader.GetNextAbortedXact(high, low, eof), 1);
    EXPECT_EQ(eof, 1);
}

}  // namespace
