/*
 * Checks the table of trace columns and the two holders of column values, TraceEvent for a whole
 * event and TraceValue for a single value. The table gives each column its type, and that type
 * decides how a value is bound for ODBC: its byte length, C type code and address. The tests
 * therefore read values back through the bound address as well as through the getters, and compare
 * the codes as plain numbers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CvException.h"
#include "TraceColumns.h"
#include "TraceEvent.h"

namespace {

TEST(TraceColumnsTest, TableEdgesAndTypes) {
    // Valid ids run from 1 to 44; an id on either side gives null instead of a neighbouring entry.
    EXPECT_EQ(GetTraceColumnInfo(0), nullptr);
    EXPECT_EQ(GetTraceColumnInfo(45), nullptr);
    EXPECT_EQ(GetTraceColumnInfo(-1), nullptr);
    ASSERT_NE(GetTraceColumnInfo(44), nullptr);
    EXPECT_STREQ(GetTraceColumnInfo(44)->Name, "ColumnPermissionsSet");

    struct Case {
        int id;
        const char* name;
        TRACE_COLTYPE type;
        const char* sqlType;
        bool sql70;
    } cases[] = {
        {1, "TextData", TRACE_COLTYPE_WSTRING, "NTEXT", true},
        {2, "BinaryData", TRACE_COLTYPE_BLOB, "IMAGE", true},
        {4, "TransactionID", TRACE_COLTYPE_UINT64, "DECIMAL(19,0)", true},
        {10, "ApplicationName", TRACE_COLTYPE_WSTRING, "NVARCHAR(128)", true},
        {12, "SPID", TRACE_COLTYPE_UINT32, "INT", true},
        {14, "StartTime", TRACE_COLTYPE_TIMESTAMP, "DATETIME", true},
        {19, "Permissions", TRACE_COLTYPE_UINT32, "INT", false},
        {27, "EventClass", TRACE_COLTYPE_UINT32, "INT", true},
        {35, "DatabaseName", TRACE_COLTYPE_WSTRING, "NVARCHAR(128)", false},
        {43, "TargetLoginSID", TRACE_COLTYPE_BLOB, "IMAGE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TraceColumnInfo* info = GetTraceColumnInfo(c.id);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->Name, c.name);
        EXPECT_EQ(info->pType->TypeCode, c.type);
        EXPECT_STREQ(info->pType->SqlTypeText, c.sqlType);
        // Column n has bit n - 1: SPID, column 12, gives 1 << 11 = 0x800. A column marked false
        // must have no bit at all. The shift is evaluated only for columns marked true, which
        // matters because ids above 32 have no place in a DWORD.
        EXPECT_EQ(info->Sql70Bit, c.sql70 ? DWORD{1} << (c.id - 1) : 0u);
    }
    // The ODBC descriptions of the two text types differ in the column, not
    // in the parameter.
    EXPECT_EQ(GetTraceColumnInfo(1)->pType->Column.SqlType, -10);
    // This is 2^30 - 1.
    EXPECT_EQ(GetTraceColumnInfo(1)->pType->Column.ColumnSize, 1073741823u);
    EXPECT_EQ(GetTraceColumnInfo(1)->pType->Parameter.SqlType, -9);
    EXPECT_EQ(GetTraceColumnInfo(1)->pType->Parameter.ColumnSize, 128u);
    EXPECT_EQ(GetTraceColumnInfo(14)->pType->Column.DecimalDigits, 3);
    EXPECT_EQ(GetTraceColumnInfo(4)->pType->Column.SqlType, 3);
}

TEST(TraceEventTest, UInt64BindsBothHalves) {
    TraceEvent event;
    event.Clear(10);
    // Different numbers in the two halves, 1 above and 5 below, so that swapped halves would show.
    uint64_t value = (uint64_t{1} << 32) + 5;
    event.AddUInt64(TRACE_COL_TRANSACTIONID, value);
    const TraceColumnValue* v = event.Find(TRACE_COL_TRANSACTIONID);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->ByteLength, 8);
    EXPECT_EQ(v->CType, -25);
    EXPECT_EQ(v->IntegerLow, 5u);
    EXPECT_EQ(v->IntegerHigh, 1u);
    uint64_t bound;
    // Reading eight bytes at once proves that the halves lie next to each other, in the order of a
    // native 64-bit integer.
    std::memcpy(&bound, v->BindAddress(), 8);
    EXPECT_EQ(bound, value);
}

// Remove fills the gap with the last value instead of shifting the rest, so text, SPID, database
// becomes database, SPID. Code that uses Values must not count on the order of adding, nor keep an
// index across a Remove.
TEST(TraceEventTest, RemoveMovesTheLastValueIntoPlace) {
    TraceEvent event;
    event.Clear(12);
    event.AddWString(TRACE_COL_TEXTDATA, u"select 1");
    event.AddUInt32(TRACE_COL_SPID, 51);
    event.AddUInt32(TRACE_COL_DATABASEID, 7);
    event.Remove(TRACE_COL_TEXTDATA);
    ASSERT_EQ(event.Values().size(), 2u);
    EXPECT_EQ(event.Values()[0].ColumnId, TRACE_COL_DATABASEID);
    EXPECT_EQ(event.Values()[1].ColumnId, TRACE_COL_SPID);
    EXPECT_EQ(event.Find(TRACE_COL_TEXTDATA), nullptr);
    // A missing text column reads as an empty string; only Find tells missing from empty.
    EXPECT_EQ(event.GetWString(TRACE_COL_TEXTDATA), u"");
}

TEST(TraceEventTest, ValuesBindAsTheirTypes) {
    TraceEvent event;
    event.Clear(14);
    event.AddWString(TRACE_COL_APPLICATIONNAME, u"");
    event.AddWString(TRACE_COL_TEXTDATA, u"abc");
    event.AddUInt32(TRACE_COL_EVENTSUBCLASS, 3);
    // The last field counts nanoseconds, so this is 123 milliseconds.
    TIMESTAMP_STRUCT stamp{2002, 5, 1, 10, 20, 30, 123000000};
    event.AddTimestamp(TRACE_COL_STARTTIME, stamp);
    // A reader's buffer: the SYSTEMTIME of a time column, two bytes more.
    SYSTEMTIME end{2002, 5, 3, 2, 11, 12, 13, 456};
    void* buffer = std::malloc(sizeof end + 2);
    std::memcpy(buffer, &end, sizeof end);
    event.AddData(15, TRACE_COLTYPE_TIMESTAMP, buffer, sizeof end);
    // Room for three characters and a terminator, but only the six text bytes are filled. The end
    // of the text must therefore come from the length passed to AddData. The test does not free
    // either malloc buffer after handing it over.
    void* text = std::malloc(6 + 2);
    std::memcpy(text, u"xyz", 6);
    event.AddData(TRACE_COL_DATABASENAME, TRACE_COLTYPE_WSTRING, text, 6);

    // An empty text is still a value: Find returns it, with length 0.
    EXPECT_EQ(event.Find(TRACE_COL_APPLICATIONNAME)->ByteLength, 0);
    EXPECT_EQ(event.Find(TRACE_COL_TEXTDATA)->ByteLength, 6);
    EXPECT_EQ(event.Find(TRACE_COL_TEXTDATA)->CType, -8);
    // Building the string from a bare pointer needs a terminator behind the text, although the
    // byte length of 6 does not count it.
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(event.Find(TRACE_COL_TEXTDATA)->BindAddress())), u"abc");
    EXPECT_EQ(event.GetEventSubClass(), 3u);
    EXPECT_EQ(event.Find(TRACE_COL_EVENTSUBCLASS)->CType, -18);
    const TraceColumnValue* start = event.Find(TRACE_COL_STARTTIME);
    EXPECT_EQ(start->ByteLength, 16);
    EXPECT_EQ(std::memcmp(start->BindAddress(), &stamp, 16), 0);
    const TraceColumnValue* endValue = event.Find(15);
    TIMESTAMP_STRUCT bound;
    // SYSTEMTIME and TIMESTAMP_STRUCT are both 16 bytes but laid out differently, so these checks
    // show that AddData's value is converted and not merely copied.
    std::memcpy(&bound, endValue->BindAddress(), 16);
    EXPECT_EQ(bound.year, 2002);
    // In the source the day, 2, follows the day of the week, 3. Getting 3 here would mean that the
    // weekday was taken for the day.
    EXPECT_EQ(bound.day, 2u);
    EXPECT_EQ(bound.second, 13u);
    // 456 milliseconds times 1,000,000 nanoseconds.
    EXPECT_EQ(bound.fraction, 456000000u);
    EXPECT_EQ(event.GetWString(TRACE_COL_DATABASENAME), u"xyz");

    // Clear makes the same object ready for the next event: the old values go, the new class is
    // set, and the subclass reads as 0 because its column is absent.
    event.Clear(15);
    EXPECT_TRUE(event.Values().empty());
    EXPECT_EQ(event.GetEventClass(), 15);
    EXPECT_EQ(event.GetEventSubClass(), 0u);
}

TEST(TraceValueTest, BindingsAndEquality) {
    TraceValue none;
    // A value never set reports -1, a length that no real data can have.
    EXPECT_EQ(none.GetBinding().ByteLength, -1);
    EXPECT_EQ(none.GetBinding().CType, -2);

    TraceValue spid;
    spid.SetInteger(TRACE_COL_SPID, 51);
    TraceValue::Binding b = spid.GetBinding();
    EXPECT_EQ(b.ByteLength, 4);
    // TraceValue binds a 32-bit integer with a different C type code from TraceEvent, which gives
    // -18 in the test above.
    EXPECT_EQ(b.CType, -16);
    EXPECT_EQ(*static_cast<const int32_t*>(b.Address), 51);

    TraceValue reads;
    // The column's type picks the width: SetInteger binds 4 bytes for SPID but 8 for column 16. A
    // value with bits in the upper half shows that nothing is cut off.
    reads.SetInteger(16, (uint64_t{3} << 32) | 9);
    b = reads.GetBinding();
    EXPECT_EQ(b.ByteLength, 8);
    EXPECT_EQ(b.CType, -25);
    EXPECT_EQ(*static_cast<const uint64_t*>(b.Address), (uint64_t{3} << 32) | 9);

    TraceValue app, app2, other;
    app.SetWString(TRACE_COL_APPLICATIONNAME, u"SQL Query Analyzer");
    app2.SetWString(TRACE_COL_APPLICATIONNAME, u"SQL Query Analyzer");
    other.SetWString(TRACE_COL_APPLICATIONNAME, u"sql query analyzer");
    EXPECT_TRUE(app.Equals(app2));
    // Texts are compared with regard to case.
    EXPECT_FALSE(app.Equals(other));
    b = app.GetBinding();
    // 18 characters of two bytes each, with no terminator counted.
    EXPECT_EQ(b.ByteLength, 36);
    EXPECT_EQ(b.CType, -8);

    TraceValue sid;
    // The explicit length keeps the trailing zero byte; taken as a C string, the literal would end
    // after two bytes.
    sid.SetBlob(41, std::string("\x01\x05\x00", 3));
    EXPECT_EQ(sid.GetBinding().ByteLength, 3);
    EXPECT_EQ(sid.GetBinding().CType, -2);
    EXPECT_FALSE(sid == app);

    // A setter of the wrong type for the column is a programmer error.
    TraceValue wrong;
    EXPECT_THROW(wrong.SetInteger(TRACE_COL_TEXTDATA, 1), CvAssertException);
    EXPECT_THROW(wrong.SetWString(TRACE_COL_SPID, u"x"), CvAssertException);
    EXPECT_THROW(wrong.SetBlob(TRACE_COL_SPID, "x"), CvAssertException);
    unsigned char time[16] = {};
    EXPECT_THROW(wrong.SetTimestamp(TRACE_COL_SPID, time), CvAssertException);
    // The matching column is accepted on the same object, even after four rejected calls.
    EXPECT_NO_THROW(wrong.SetTimestamp(TRACE_COL_STARTTIME, time));
}

}  // namespace
