// The rows of the collection push-file sections, byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CvExportFormat.h"
#include "LogReader.h"

namespace {

const SYSTEMTIME kStart{2024, 3, 0, 5, 10, 11, 12, 13};
const SYSTEMTIME kEnd{2024, 3, 0, 5, 11, 0, 0, 0};

// The fields of a row: each closed by its zero byte, the last one included.
std::vector<std::string> Fields(const char* row, uint32_t length) {
    std::vector<std::string> fields;
    EXPECT_GT(length, 0u);
    EXPECT_EQ(row[length - 1], '\0') << "the row ends with a field's zero byte";
    for (uint32_t at = 0; at < length;) {
        fields.emplace_back(row + at);
        at += static_cast<uint32_t>(fields.back().size()) + 1;
    }
    return fields;
}

struct Row {
    char bytes[65536];
    uint32_t length = sizeof bytes;
};

TEST(ExportFormatTest, KeyColumnAndAbortedRows) {
    CvExportFormat format(kStart, kEnd);
    struct Case {
        const char* name;
        const char* value;
        std::vector<std::string> fields;
        uint32_t length;
    } cases[] = {
        {"a", "1", {"a", "1"}, 4},  // the length counts the last zero byte
        {"id", nullptr, {"id", "NULL"}, 8},
        {nullptr, "7", {"NULL", "7"}, 7},
        {"file.page.slot", "1.4711.3", {"file.page.slot", "1.4711.3"}, 24},
    };
    for (const Case& c : cases) {
        Row row;
        ASSERT_EQ(format.MSSQLKeyToSchemaRow(c.name, reinterpret_cast<const uint8_t*>(c.value), row.bytes,
                                             row.length),
                  1);
        EXPECT_EQ(row.length, c.length) << (c.name ? c.name : "(none)");
        EXPECT_EQ(Fields(row.bytes, row.length), c.fields);
    }
    Row row;
    ASSERT_EQ(format.MSSQLAbortedTransToSchemaRow(1, 42, row.bytes, row.length), 1);
    EXPECT_EQ(Fields(row.bytes, row.length), std::vector<std::string>{"0001:0000002a"});
    EXPECT_EQ(row.length, 14u);
}

TEST(ExportFormatTest, ColumnRowsLeaveMissingValuesEmpty) {
    CvExportFormat format(kStart, kEnd);
    struct Case {
        const char* before;
        const char* after;
        std::vector<std::string> fields;
    } cases[] = {
        {nullptr, "new", {"c", "", "new"}},   // insert
        {"old", nullptr, {"c", "old", ""}},   // delete
        {"old", "new", {"c", "old", "new"}},  // update
        {"", "", {"c", "", ""}},              // noreconst
    };
    for (const Case& c : cases) {
        Row row;
        ASSERT_EQ(format.MSSQLColumnToSchemaRow("c", reinterpret_cast<const uint8_t*>(c.before),
                                                reinterpret_cast<const uint8_t*>(c.after), row.bytes, row.length),
                  1);
        EXPECT_EQ(Fields(row.bytes, row.length), c.fields);
    }
}

TEST(ExportFormatTest, SessionRowKeepsNineFieldsWithoutAnEndTime) {
    CvExportFormat format(kStart, kEnd);
    const SYSTEMTIME login{2024, 3, 0, 5, 9, 1, 2, 3};
    const SYSTEMTIME none{};
    const uint32_t spid = 53;
    Row row;
    ASSERT_EQ(format.MSSQLSessionToSchemaRow(login, none, spid, "sa", "isql", 0, "HOST1", "DOM", "joe", row.bytes,
                                             row.length),
              1);
    EXPECT_EQ(Fields(row.bytes, row.length),
              (std::vector<std::string>{"2024-03-05 09:01:02.003", "", "53", "sa", "isql", "0", "HOST1", "DOM",
                                        "joe"}));
    Row row2;
    ASSERT_EQ(format.MSSQLSessionToSchemaRow(none, login, spid, "", "", 0, "", "", "", row2.bytes, row2.length), 1);
    const auto fields = Fields(row2.bytes, row2.length);
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[0], "");
    EXPECT_EQ(fields[1], "2024-03-05 09:01:02.003");
}

TEST(ExportFormatTest, SchemaObjectAndTraceEventRows) {
    CvExportFormat format(kStart, kEnd);
    Row table;
    ASSERT_EQ(format.MSSQLSchemaObjectToSchemaRow("dbo.sysobjects", "TABL", 1, 1, table.bytes, table.length), 1);
    EXPECT_EQ(Fields(table.bytes, table.length), (std::vector<std::string>{"dbo.sysobjects", "1", "TABL", "1"}));
    Row view;
    ASSERT_EQ(format.MSSQLSchemaObjectToSchemaRow("dbo.v1", "VIEW", 2009058193, 0, view.bytes, view.length), 1);
    EXPECT_EQ(Fields(view.bytes, view.length), (std::vector<std::string>{"dbo.v1", "2009058193", "VIEW", "0"}));

    TIMESTAMP_STRUCT t{};
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = 10;
    t.minute = 20;
    t.second = 30;
    t.fraction = 456000000;  // nanoseconds: 456 ms
    Row event;
    ASSERT_EQ(format.MSSQLTraceEventToSchemaRow(102, 2, 1, t, t, "GRANT SELECT ON t TO u", 1, 57, 5, "sales", 99, 8277,
                                                "t", "dbo", "", "", "u", event.bytes, event.length),
              1);
    EXPECT_EQ(Fields(event.bytes, event.length),
              (std::vector<std::string>{"102", "2", "1", "2024-03-05 10:20:30.456", "2024-03-05 10:20:30.456",
                                        "GRANT SELECT ON t TO u", "1", "57", "5", "sales", "99", "8277", "t", "dbo",
                                        "", "", "u"}));
}

// A log record as the log reader fills it, with its raw body.
struct Record {
    LOGREC_HDR hdr{};
    uint8_t body[64]{};
    Record(uint8_t opcode, bool halfOfUpdate) {
        hdr.opcode = opcode;
        hdr.context = 2;
        hdr.lsn = LSN{0x14, 0x1a0, 3};
        hdr.xactId = XactId{42, 1};
        hdr.spid = 55;
        hdr.uid = 1;
        hdr.body = body;
        hdr.length = 60;
        if (halfOfUpdate) body[26] = 1;
        // Page 4711, file 1, slot 3; object 2009058193.
        const uint32_t page = 4711, object = 2009058193;
        const uint16_t file = 1, slot = 3;
        std::memcpy(hdr.rowLocator, &page, 4);
        std::memcpy(hdr.rowLocator + 4, &file, 2);
        std::memcpy(hdr.rowLocator + 6, &slot, 2);
        std::memcpy(hdr.rowLocator + kRowLocatorObjectIdOffset, &object, 4);
        const char16_t name[] = u"tran1";
        std::memcpy(hdr.xactName, name, sizeof name);
    }
};

TEST(ExportFormatTest, LogRecordRow) {
    CvExportFormat format(kStart, kEnd);
    // Without a log reader handle the user name is left empty.
    CLogReader reader("mssql");
    struct Case {
        uint8_t opcode;
        bool half;
        SYSTEMTIME time;
        int aborted;
        const char* timeText;
        const char* op;
        const char* flags;  // fields 16 to 23
    } cases[] = {
        {2, false, SYSTEMTIME{2024, 3, 0, 5, 10, 30, 0, 7}, 0, "2024-03-05 10:30:00.007", "INSERT", "10000000"},
        {2, true, SYSTEMTIME{1900, 1, 0, 1, 0, 0, 0, 0}, 0, "2024-03-05 10:11:12.013", "UPDATE", "01000000"},
        {3, false, SYSTEMTIME{}, 1, "2024-03-05 10:11:12.013", "DELETE", "00100001"},
        {3, true, SYSTEMTIME{2024, 3, 0, 5, 10, 30, 0, 7}, 0, "2024-03-05 10:30:00.007", "UPDATE", "01000000"},
        {129, false, SYSTEMTIME{2024, 3, 0, 5, 10, 30, 0, 7}, 0, "2024-03-05 10:30:00.007", "COMMIT_XACT",
         "00010100"},
    };
    for (const Case& c : cases) {
        Record r(c.opcode, c.half);
        r.hdr.time = c.time;
        Row row;
        ASSERT_EQ(format.MSSQLLogRecordToSchemaRow(r.hdr, &reader, c.aborted, 0, row.bytes, row.length), 1);
        const auto f = Fields(row.bytes, row.length);
        ASSERT_EQ(f.size(), 23u) << c.op;
        EXPECT_EQ(f[0], c.timeText);
        EXPECT_EQ(f[1], "0");
        EXPECT_EQ(f[2], "0");
        EXPECT_EQ(f[3], "0001:0000002a");
        EXPECT_EQ(f[4], c.op);
        EXPECT_EQ(f[5], "CLUSTERED");
        EXPECT_EQ(f[6], "2009058193");
        EXPECT_EQ(f[7], "NULL");
        EXPECT_EQ(f[8], "");
        EXPECT_EQ(f[9], "55");
        EXPECT_EQ(f[10], "tran1");
        EXPECT_EQ(f[11], "0001.00001267.0003");
        EXPECT_EQ(f[12], "00000014:000001a0:0003");
        EXPECT_EQ(f[13], "00000014:000001a0:0003");
        EXPECT_EQ(f[14], "0");
        // Fields 16 to 23: insert, update, delete, internal, begin, commit, abort, aborted.
        std::string flags;
        for (int i = 15; i < 23; ++i) flags += f[i];
        EXPECT_EQ(flags, c.flags) << c.op;
    }
}

}  // namespace
