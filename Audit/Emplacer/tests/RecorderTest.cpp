#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "CErrorMsg.h"
#include "CKtLog.h"
#include "EmplacerTestSupport.h"

using namespace EmplacerTest;

namespace {

struct RecorderFixture : ::testing::Test {
    Machines machines;
    CKtLog log;
    CErrorMsg recorder{log};
    std::string LogText() { return ReadFile(CKtLog::DefaultPath()); }
};

// The recorder's table: what the three reading exports give after a record.
TEST_F(RecorderFixture, EntriesAsTheReadingExportsGiveThem) {
    const std::string system2 = "The system cannot find the file specified.\r\n";
    struct Case {
        const char* name;
        uint32_t code;
        Severity severity;
        std::string text;
        uint32_t userLength;
        std::string combined;
        const char* tag;
    } cases[] = {
        {"memory text, code 0: user 25, combined 26", 0, SeverityError, "Memory allocation failure", 25,
         "Memory allocation failure\n", "[ERROR]   - "},
        {"error 2 with its system text", 2, SeverityError, "Unable to find source file to install: \"a.dll\".", 47,
         "Unable to find source file to install: \"a.dll\".\n" + system2, "[ERROR]   - "},
        {"unknown code: decimal and hexadecimal", 0x2000ABCD, SeverityWarning, "odd", 3,
         "odd\nError Code: 536914893 (2000abcd)", "[WARNING] - "},
        {"information", 0, SeverityInformation, "done", 4, "done\n", "[INFO]    - "},
        {"severity 4 has no tag", 5, SeverityUntagged, "no registry", 11, "no registry\nAccess is denied.\r\n", ""},
        {"no user text: the system text alone", 5, SeverityError, "", 0, "Access is denied.\r\n", "[ERROR]   - "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.RecordMessage(c.code, c.severity, "%s", c.text.c_str());
        EXPECT_EQ(recorder.ErrorCode(), c.code);
        char buffer[1024];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(recorder.CopyUserText(buffer, sizeof buffer), c.userLength);
        if (c.userLength) EXPECT_EQ(std::string(buffer), c.text);
        else EXPECT_EQ(buffer[0], '#');
        EXPECT_EQ(recorder.CopyCombinedText(buffer, sizeof buffer), c.combined.size());
        EXPECT_EQ(std::string(buffer), c.combined);
        // Built afresh each time: the second read gives the same text.
        EXPECT_EQ(recorder.CopyCombinedText(buffer, sizeof buffer), c.combined.size());

        std::string entry = recorder.FormatEntry();
        std::string head = std::to_string(getpid()) + "\t";
        ASSERT_EQ(entry.compare(0, head.size(), head), 0) << entry;
        // pid, tab, "mm/dd/yy hh:mm:ss", tab, then the tag.
        ASSERT_GT(entry.size(), head.size() + 18);
        EXPECT_EQ(entry[head.size() + 2], '/');
        EXPECT_EQ(entry[head.size() + 17], '\t');
        std::string rest = entry.substr(head.size() + 18);
        std::string expected = std::string(c.tag) + (c.text.empty() ? "" : c.text + "\n") + recorder.SystemText();
        EXPECT_EQ(rest, expected);
    }
}

TEST_F(RecorderFixture, EmptyEntryLeavesTheBuffersAlone) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(recorder.CopyUserText(buffer, sizeof buffer), 0u);
    EXPECT_EQ(recorder.CopyCombinedText(buffer, sizeof buffer), 0u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '#'));
    EXPECT_EQ(recorder.ErrorCode(), 0u);
}

// Texts longer than the caller's buffer are cut to it, on a character
// boundary, and nothing past the buffer is written.
TEST_F(RecorderFixture, LongTextsAreCutToTheBuffer) {
    std::string text(600, 'x');
    text += "\xc3\xa9\xc3\xa9";  // two characters of two bytes
    recorder.RecordMessage(2, SeverityError, "%s", text.c_str());
    struct Case {
        uint32_t size;
        uint32_t userLength;
    } cases[] = {{512, 511}, {602, 600}, {603, 602}, {604, 602}, {605, 604}, {1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buffer(c.size + 8, '#');
        EXPECT_EQ(recorder.CopyUserText(buffer.data(), c.size), c.userLength);
        EXPECT_EQ(buffer[c.userLength], '\0');
        EXPECT_EQ(std::string(buffer.data()), text.substr(0, c.userLength));
        for (size_t i = c.size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
        std::fill(buffer.begin(), buffer.end(), '#');
        uint32_t combined = recorder.CopyCombinedText(buffer.data(), c.size);
        EXPECT_LE(combined + 1, c.size);
        for (size_t i = c.size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
    }
    // A null buffer or a size of 0 takes nothing.
    EXPECT_EQ(recorder.CopyUserText(nullptr, 100), 0u);
    char one = '#';
    EXPECT_EQ(recorder.CopyUserText(&one, 0), 0u);
    EXPECT_EQ(one, '#');
}

TEST_F(RecorderFixture, MessagesAreCutTo2047Characters) {
    std::string text(3000, 'y');
    recorder.RecordMessage(0, SeverityError, "%s", text.c_str());
    EXPECT_EQ(recorder.UserText(), std::string(2047, 'y'));
    // A character that would be split at the limit goes whole.
    std::string wide = std::string(2046, 'z') + "\xe2\x82\xac";
    recorder.RecordMessage(0, SeverityError, "%s", wide.c_str());
    EXPECT_EQ(recorder.UserText(), std::string(2046, 'z'));
}

TEST_F(RecorderFixture, RecordsGoToTheLogAtOnce) {
    recorder.RecordMessage(0, SeverityError, "first");
    recorder.RecordMessage(2, SeverityWarning, "second %d", 2);
    std::string text = LogText();
    EXPECT_NE(text.find("(#)0\t"), std::string::npos);
    EXPECT_NE(text.find("[ERROR]   - first\r\n(#)1\t"), std::string::npos) << text;
    EXPECT_NE(text.find("[WARNING] - second 2\r\nThe system cannot find the file specified.\r\n"), std::string::npos)
        << text;
}

uint32_t g_calls = 0, g_lastContext = 0, g_lastProgress = 0;
void Progress(uint32_t context, uint32_t progress) {
    ++g_calls;
    g_lastContext = context;
    g_lastProgress = progress;
}

TEST_F(RecorderFixture, ProgressRecordsAddStepsAndCallTheCallback) {
    g_calls = 0;
    recorder.RecordMessage(5, SeverityError, "kept");
    std::string before = LogText();
    recorder.StartProgress(Progress, 77);
    EXPECT_EQ(recorder.ErrorCode(), 0u);
    EXPECT_TRUE(recorder.UserText().empty());

    recorder.RecordMessage(5, SeverityError, "kept");
    before = LogText();
    // An empty template: steps and callback, the entry and the log as they were.
    recorder.RecordProgress(3, "");
    EXPECT_EQ(recorder.ProgressCount(), 3);
    EXPECT_EQ(g_calls, 1u);
    EXPECT_EQ(g_lastContext, 77u);
    EXPECT_EQ(g_lastProgress, 3u);
    EXPECT_EQ(recorder.UserText(), "kept");
    EXPECT_EQ(recorder.ErrorCode(), 5u);
    EXPECT_EQ(LogText(), before);
    recorder.RecordProgress(1, nullptr);
    EXPECT_EQ(LogText(), before);

    // A template with inserts: an information entry.
    recorder.RecordProgress(2, "Registered and loaded %1 on \"%2\".", {"CvAudit", "HOSTB"});
    EXPECT_EQ(recorder.ProgressCount(), 6);
    EXPECT_EQ(g_lastProgress, 6u);
    EXPECT_EQ(recorder.UserText(), "Registered and loaded CvAudit on \"HOSTB\".");
    EXPECT_EQ(recorder.ErrorCode(), 0u);
    EXPECT_EQ(recorder.GetSeverity(), SeverityInformation);
    EXPECT_NE(LogText().find("[INFO]    - Registered and loaded CvAudit on \"HOSTB\".\r\n"), std::string::npos);

    recorder.Reset();
    recorder.RecordProgress(1, "x");
    EXPECT_EQ(g_calls, 3u);  // no callback after the reset
    EXPECT_EQ(recorder.ProgressCount(), 1);
}

TEST(FormatInsertsTest, InsertsAndEscapes) {
    struct Case {
        const char* templ;
        std::string expected;
    } cases[] = {
        {"%1 and %2", "a and b"},
        {"%2%1", "ba"},
        {"%1!s! done", "a done"},
        {"100%% sure%n", "100% sure\r\n"},
        {"tab%tend", "tab\tend"},
        {"stop%0here", "stop"},
        {"missing %3 stays", "missing %3 stays"},
        {"trailing %", "trailing %"},
        {"%11", "%11"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatInserts(c.templ, {"a", "b"}), c.expected) << c.templ;
}

}  // namespace
