// The SELECT-activity rows copied from an audit data file: lengths checked
// against each row, long rows cut at their text, operation rows filtered on
// their own fields.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ICvPushFile.h"
#include "SelectRows.h"
#include "SessionFilter.h"

namespace {

// The same moment as the text "2024-03-05 09:15:00.000" given to Operation, so binary and text
// rows can be checked against the same session intervals.
const SYSTEMTIME kTime{2024, 3, 0, 5, 9, 15, 0, 0};

// Builds a row of type 13 or 17: spid at 0, time at 4, a zero byte at 20, text length at 21 and
// the text from 25. With ids, a count and 4 bytes per id follow. "SELECT 1" with two ids takes 25
// + 8 + 4 + 8 = 45 bytes. claimedLength stores a false text length without changing the text
// itself.
std::vector<uint8_t> Binary(uint32_t spid, const std::string& text, const std::vector<uint32_t>* ids,
                            uint32_t claimedLength = 0xFFFFFFFFu) {
    std::vector<uint8_t> row(25);
    std::memcpy(row.data(), &spid, 4);
    std::memcpy(row.data() + 4, &kTime, 16);
    row[20] = 0;
    // The largest 32-bit value means that no length was claimed, so that one value cannot be used
    // as a false length.
    const uint32_t length = claimedLength == 0xFFFFFFFFu ? static_cast<uint32_t>(text.size()) : claimedLength;
    // The length lies at an odd offset, so it is copied bytewise and not stored through an integer
    // pointer.
    std::memcpy(row.data() + 21, &length, 4);
    row.resize(25 + text.size());
    if (!text.empty()) std::memcpy(row.data() + 25, text.data(), text.size());
    // A null pointer leaves the id count out altogether, as in type 17 rows; an empty vector would
    // still add a count of 0.
    if (ids) {
        const uint32_t count = static_cast<uint32_t>(ids->size());
        row.insert(row.end(), reinterpret_cast<const uint8_t*>(&count), reinterpret_cast<const uint8_t*>(&count) + 4);
        for (uint32_t id : *ids)
            row.insert(row.end(), reinterpret_cast<const uint8_t*>(&id), reinterpret_cast<const uint8_t*>(&id) + 4);
    }
    return row;
}

// Builds a type 8 row, which is text throughout: 17 fields in a fixed order, with the time in the
// fourth and fifth and the spid in the eighth.
std::vector<uint8_t> Operation(const char* spid, const char* time) {
    const std::vector<std::string> fields{"0", "42", "0", time, time, "DELETE FROM t", "1", spid, "5", "sales",
                                          "99", "0", "t", "dbo", "", "", ""};
    std::vector<uint8_t> row;
    for (const std::string& f : fields) {
        row.insert(row.end(), f.begin(), f.end());
        // An empty field still gets its terminator; without it the fields after it would move
        // forward and be read as others.
        row.push_back(0);
    }
    return row;
}

TEST(SelectRowsTest, SessionOfEachRowType) {
    const std::vector<uint32_t> ids{7, 9};
    // ok and hasSession are separate results: a row of unknown type 99 is accepted but names no
    // session, while a damaged row is refused. The claimed length 0xFFFFFFF0 tests the arithmetic:
    // added to the 25 bytes of the head it wraps to 9 in 32 bits, which would seem to fit the row.
    struct Case {
        const char* name;
        std::vector<uint8_t> row;
        uint32_t type;
        bool ok;
        bool hasSession;
        uint32_t spid;
    } cases[] = {
        {"select", Binary(55, "SELECT 1", &ids), 13, true, true, 55},
        {"execute", Binary(56, "-- db.dbo.p\nEXEC p", nullptr), 17, true, true, 56},
        {"operation", Operation("57", "2024-03-05 09:15:00.000"), 8, true, true, 57},
        {"text past the end", Binary(55, "SELECT 1", &ids, 4000), 13, false, false, 0},
        {"text length wraps", Binary(55, "SELECT 1", &ids, 0xFFFFFFF0u), 13, false, false, 0},
        {"ids past the end", [] {
             auto r = Binary(55, "SELECT 1", nullptr);
             // The count announces 4000 bytes of ids, and the row ends right behind it.
             const uint32_t count = 1000;
             r.insert(r.end(), reinterpret_cast<const uint8_t*>(&count), reinterpret_cast<const uint8_t*>(&count) + 4);
             return r;
         }(), 13, false, false, 0},
        {"short head", std::vector<uint8_t>(10, 0), 17, false, false, 0},
        {"operation without its fields", std::vector<uint8_t>{'0', 0, '1'}, 8, false, false, 0},
        {"operation with a bad spid", Operation("x7", "2024-03-05 09:15:00.000"), 8, false, false, 0},
        {"unknown row type", std::vector<uint8_t>{1, 2, 3}, 99, true, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t spid = 0;
        SYSTEMTIME time{};
        bool hasSession = false;
        std::string reason;
        EXPECT_EQ(ReadSelectRowSession(c.row.data(), static_cast<uint32_t>(c.row.size()), c.type, spid, time,
                                       hasSession, reason),
                  c.ok)
            << c.name;
        EXPECT_EQ(hasSession, c.hasSession) << c.name;
        // spid and time carry a meaning just when the row was accepted and has a session.
        if (c.ok && c.hasSession) {
            EXPECT_EQ(spid, c.spid) << c.name;
            // The minute shows that the time was read from its place, both in the binary head and
            // in the text field.
            EXPECT_EQ(time.wMinute, 15) << c.name;
        }
        if (!c.ok) {
            EXPECT_FALSE(reason.empty()) << c.name;
        }
    }
}

TEST(SelectRowsTest, LongRowsAreCutAtTheirText) {
    const std::vector<uint32_t> ids{1, 2, 3};
    // The row is 25 + 40000 + 4 + 12 = 40041 bytes, above the limit of 32768.
    auto row = Binary(55, std::string(40000, 'x'), &ids);
    uint32_t length = static_cast<uint32_t>(row.size());
    std::string reason;
    // The row is changed in place and length is both input and result; the vector keeps its old
    // size, so length alone tells where the row now ends.
    ASSERT_TRUE(TruncateRow(row.data(), length, 13, reason));
    EXPECT_EQ(length, 32768u);
    uint32_t text = 0, count = 0, last = 0;
    std::memcpy(&text, row.data() + 21, 4);
    // The ids are kept whole and the text gives way: 32768 - 25 for the head - 16 for the count
    // and three ids = 32727.
    EXPECT_EQ(text, 32727u);
    // The count and the ids have to move up behind the shortened text, or a reader using the new
    // text length would take text bytes for ids.
    std::memcpy(&count, row.data() + 25 + text, 4);
    EXPECT_EQ(count, 3u);
    // The third id lies 4 + 2 * 4 = 12 bytes after the start of the count.
    std::memcpy(&last, row.data() + 25 + text + 12, 4);
    EXPECT_EQ(last, 3u);

    auto execute = Binary(56, std::string(40000, 'y'), nullptr);
    length = static_cast<uint32_t>(execute.size());
    ASSERT_TRUE(TruncateRow(execute.data(), length, 17, reason));
    EXPECT_EQ(length, 32768u);
    std::memcpy(&text, execute.data() + 21, 4);
    // Without ids the text may use all but the head: 32768 - 25 = 32743.
    EXPECT_EQ(text, 32743u);

    // Ids alone above the limit: refused, not underflowed.
    std::vector<uint32_t> many(9000, 5);
    // The 9000 ids take 36000 bytes, so even an empty text would not bring the row under the
    // limit.
    auto huge = Binary(55, "SELECT 1", &many);
    length = static_cast<uint32_t>(huge.size());
    EXPECT_FALSE(TruncateRow(huge.data(), length, 13, reason));
    // A claimed text longer than the row: refused.
    auto lying = Binary(55, std::string(33000, 'z'), &ids, 60000);
    length = static_cast<uint32_t>(lying.size());
    EXPECT_FALSE(TruncateRow(lying.data(), length, 13, reason));
    // A long row whose text and ids do not fill it: refused, since cutting
    // its text would leave it long.
    for (uint32_t type : {13u, 17u}) {
        auto padded = Binary(57, "EXEC p", type == 13 ? &ids : nullptr);
        padded.resize(33000, 'p');
        length = static_cast<uint32_t>(padded.size());
        // The earlier refusals left their text in reason; clearing it makes sure the text checked
        // below comes from this call.
        reason.clear();
        EXPECT_FALSE(TruncateRow(padded.data(), length, type, reason)) << type;
        EXPECT_NE(reason.find("beyond its statement text"), std::string::npos) << type << ": " << reason;
    }
    // Short rows are left alone.
    auto small = Binary(55, "SELECT 1", &ids);
    length = static_cast<uint32_t>(small.size());
    ASSERT_TRUE(TruncateRow(small.data(), length, 13, reason));
    EXPECT_EQ(length, small.size());
}

// Holds a push file interface for the length of a scope and releases it at the end, also when a
// failed ASSERT leaves the test early.
struct PushFile {
    ICvPushFile* file = nullptr;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // allocation is recorded and the pointer is tested before release.
    PushFile() { EXPECT_TRUE(_AllocationCvPFInterface(&file)); }
    ~PushFile() {
        if (file) file->Release();
    }
};

TEST(SelectRowsTest, CopiesAnAuditDataFile) {
    char dir[] = "/tmp/selectrows-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string data = std::string(dir) + "/a.vad", out = std::string(dir) + "/out.psh";
    const std::vector<uint32_t> ids{7};
    // The order matters to the checks at the end, which expect rows 0, 4 and 5 in the copy. All
    // rows carry the time 09:15, so the spid alone decides between audited and trusted.
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rows{
        {13, Binary(55, "SELECT a FROM t", &ids)},             // audited
        {13, Binary(60, "SELECT b FROM t", &ids)},             // a trusted session's
        {13, Binary(55, "SELECT 1", &ids, 5000)},              // damaged: dropped with a warning
        {8, Operation("60", "2024-03-05 09:15:00.000")},       // a trusted session's operation
        {8, Operation("55", "2024-03-05 09:15:00.000")},       // audited
        {13, Binary(55, std::string(40000, 'x'), &ids)},       // cut
    };
    {
        // The inner block releases the writer before the copy opens the same file for reading.
        PushFile writer;
        ASSERT_TRUE(writer.file->OpenFile(data.c_str(), 1));
        ASSERT_TRUE(writer.file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "SRV", "sales", "-"));
        ASSERT_TRUE(writer.file->CreateSection("CSSE"));
        for (const auto& [type, row] : rows)
            ASSERT_TRUE(writer.file->WriteRowToSection(row.data(), type, static_cast<DWORD>(row.size())));
        ASSERT_TRUE(writer.file->CloseSection());
        ASSERT_TRUE(writer.file->CloseFile());
    }
    sessFilter filter;
    // The filter is built in a fixed order: begin, logins, session events, finish. Logins come
    // before the events because a session's interval depends on whether its login is trusted.
    filter.BeginBuild("SQLHOST", true);
    filter.AddLogin("trusty", false, false);
    filter.AddTrustedLogin("trusty", false, false);
    sessEventRow logout;
    logout.alertType = 1201;
    // One logout row is enough for an interval, since it holds both start and end; 09:15 falls
    // between 9:00 and 9:30, so spid 60 is dropped.
    logout.spid = 60;
    logout.login = "trusty";
    logout.start = TIMESTAMP_STRUCT{2024, 3, 5, 9, 0, 0, 0};
    logout.end = TIMESTAMP_STRUCT{2024, 3, 5, 9, 30, 0, 0};
    filter.ProcessLoginLogouts({logout}, {}, SYSTEMTIME{9999, 1, 0, 1, 0, 0, 0, 0});
    filter.FinishBuild();
    {
        PushFile writer;
        ASSERT_TRUE(writer.file->OpenFile(out.c_str(), 1));
        ASSERT_TRUE(writer.file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "SRV", "sales", "R"));
        ASSERT_TRUE(writer.file->CreateSection("CSSE"));
        // The caller opens the target file and its section beforehand and closes them afterwards.
        // The damaged row does not fail the copy: the result is still 1.
        ASSERT_EQ(ProcessTraceEAD(data.c_str(), writer.file, filter), 1);
        ASSERT_TRUE(writer.file->CloseSection());
        ASSERT_TRUE(writer.file->CloseFile());
    }
    PushFile reader;
    ASSERT_TRUE(reader.file->OpenFile(out.c_str(), 0));
    DWORD count = 0;
    int notFound = 1;
    ASSERT_TRUE(reader.file->OpenSection("CSSE", count, notFound));
    ASSERT_EQ(notFound, 0);
    std::vector<uint8_t> buffer(kSelectRowBufferSize);
    std::vector<std::pair<DWORD, std::vector<uint8_t>>> copied;
    // The end of the section is reported through the end flag while the call itself succeeds, so
    // the flag is tested before the row is used.
    for (;;) {
        DWORD length = 0, type = 0;
        int end = 0;
        ASSERT_TRUE(reader.file->ReadNextRowFromSection(buffer.data(), kSelectRowBufferSize, length, type, end));
        if (end) break;
        // The buffer is reused and may hold the rest of a longer row, so just the first length
        // bytes belong to this one.
        copied.emplace_back(type, std::vector<uint8_t>(buffer.begin(), buffer.begin() + length));
    }
    // Of six rows two belong to the trusted spid 60 and one is damaged, which leaves three in
    // their original order.
    ASSERT_EQ(copied.size(), 3u);
    EXPECT_EQ(copied[0].second, rows[0].second);
    EXPECT_EQ(copied[1].first, 8u);
    EXPECT_EQ(copied[1].second, rows[4].second);
    EXPECT_EQ(copied[2].first, 13u);
    // The row was 25 + 40000 + 4 + 4 = 40033 bytes and arrives cut to the limit.
    EXPECT_EQ(copied[2].second.size(), 32768u);
    // A missing data file fails the copy.
    PushFile again;
    ASSERT_TRUE(again.file->OpenFile(out.c_str(), 1));
    ASSERT_TRUE(again.file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "SRV", "sales", "R"));
    ASSERT_TRUE(again.file->CreateSection("CSSE"));
    EXPECT_EQ(ProcessTraceEAD((std::string(dir) + "/missing.vad").c_str(), again.file, filter), 0);
    again.file->DeleteFile();
    std::remove(data.c_str());
    std::remove(out.c_str());
    // rmdir removes just an empty directory, so both files have to go first.
    rmdir(dir);
}

}  // namespace
