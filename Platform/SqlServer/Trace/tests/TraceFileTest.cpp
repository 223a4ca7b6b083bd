// The trace files the stand-in writes, read back by the system's trcdump:
// events with their columns, values repeated from a connection's previous
// event, the trace stop record, and rollover at the maximum size.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "TraceFile.h"
#include "TraceTestSupport.h"

namespace SqlStandin {
namespace Trace {
namespace {

using Testing::TempDir;
using Testing::TrcDump;

TraceEvent Statement(int spid, const std::string& text, const std::string& app) {
    TraceEvent e;
    e.eventClass = Event::SqlStmtStarting;
    e.SetInt(Col::SPID, spid);
    e.SetText(Col::TextData, text);
    e.SetText(Col::ApplicationName, app);
    e.SetInt(Col::DatabaseID, 7);
    TraceTime t;
    EXPECT_TRUE(ParseTime("2004-02-29 13:14:15.678", t));
    e.SetTime(Col::StartTime, t);
    return e;
}

uint64_t SizeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(TraceFileTest, EventsReadBackWithRepeatedColumnsAndStop) {
    TempDir dir;
    std::string base = dir.Path() + "/select";
    TraceFile file(base, 1024 * 1024, false, 0, "HOST");
    std::string err;
    ASSERT_TRUE(file.Open(err)) << err;
    // The second event of SPID 51 repeats its application and database id;
    // SPID 52 between them has values of its own.
    ASSERT_TRUE(file.Write(Statement(51, "SELECT * FROM t1", "App One"), err)) << err;
    ASSERT_TRUE(file.Write(Statement(52, "SELECT 2", "App Two"), err)) << err;
    ASSERT_TRUE(file.Write(Statement(51, "SELECT * FROM [t\\2]\r\n", "App One"), err)) << err;
    ASSERT_TRUE(file.Stop(err)) << err;
    int status;
    std::string out = TrcDump(base + ".trc", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "event 1 class 40\n"
              "  TextData SELECT * FROM t1\n"
              "  DatabaseID 7\n"
              "  ApplicationName App One\n"
              "  SPID 51\n"
              "  StartTime 2004-02-29 13:14:15.678\n"
              "event 2 class 40\n"
              "  TextData SELECT 2\n"
              "  DatabaseID 7\n"
              "  ApplicationName App Two\n"
              "  SPID 52\n"
              "  StartTime 2004-02-29 13:14:15.678\n"
              "event 3 class 40\n"
              "  TextData SELECT * FROM [t\\\\2]\\r\\n\n"
              "  DatabaseID 7\n"
              "  ApplicationName App One\n"
              "  SPID 51\n"
              "  StartTime 2004-02-29 13:14:15.678\n"
              "end stopped after 3 events\n");
}

TEST(TraceFileTest, LongTextUsesTheLongLength) {
    TempDir dir;
    std::string base = dir.Path() + "/long";
    TraceFile file(base, 1024 * 1024, false, 0, "HOST");
    std::string err;
    ASSERT_TRUE(file.Open(err)) << err;
    std::string text(300, 'x');  // 600 bytes of UTF-16: more than a short length holds
    ASSERT_TRUE(file.Write(Statement(60, text, "A"), err)) << err;
    ASSERT_TRUE(file.Stop(err)) << err;
    int status;
    std::string out = TrcDump(base + ".trc", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("  TextData " + text + "\n"), std::string::npos) << out;
}

TEST(TraceFileTest, ExistingFileIsNotWrittenOver) {
    TempDir dir;
    std::string base = dir.Path() + "/taken";
    FILE* f = std::fopen((base + ".trc").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
    TraceFile file(base, 1024 * 1024, false, 0, "HOST");
    std::string err;
    EXPECT_FALSE(file.Open(err));
    EXPECT_EQ(SizeOf(base + ".trc"), 4u);
}

TEST(TraceFileTest, BackslashesSeparateNamesAsOnWindows) {
    TempDir dir;
    std::string base = dir.Path() + "\\sub\\t";
    ASSERT_EQ(::mkdir((dir.Path() + "/sub").c_str(), 0755), 0);
    TraceFile file(base, 1024 * 1024, false, 0, "HOST");
    std::string err;
    ASSERT_TRUE(file.Open(err)) << err;
    file.Close();
    EXPECT_GT(SizeOf(dir.Path() + "/sub/t.trc"), 0u);
    EXPECT_EQ(file.CurrentBase(), base) << "the name as it was given";
}

TEST(TraceFileTest, FullFileWithoutRolloverRefusesTheEventAndStaysWhole) {
    TempDir dir;
    std::string base = dir.Path() + "/full";
    const uint64_t max = 4096;
    TraceFile file(base, max, false, 0, "HOST");
    std::string err;
    ASSERT_TRUE(file.Open(err)) << err;
    int written = 0;
    while (file.Write(Statement(51, "SELECT " + std::to_string(written), "A"), err)) ++written;
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_GT(written, 10);
    file.Close();
    EXPECT_LE(SizeOf(base + ".trc"), max);
    int status;
    std::string out = TrcDump(base + ".trc", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("end full after " + std::to_string(written) + " events"), std::string::npos) << out;
}

TEST(TraceFileTest, RolloverChainHoldsEveryEventOnceInOrder) {
    TempDir dir;
    std::string base = dir.Path() + "/chain";
    const uint64_t max = 1024 * 1024;
    TraceFile file(base, max, true, kOptionFileRollover, "HOST");
    std::string err;
    ASSERT_TRUE(file.Open(err)) << err;
    const int total = 60000;  // about 3 MB of events
    for (int i = 0; i < total; ++i)
        ASSERT_TRUE(file.Write(Statement(51 + i % 3, "SELECT " + std::to_string(i), "App"), err)) << err;
    ASSERT_TRUE(file.Stop(err)) << err;
    int next = 0;
    int files = 0;
    for (int sequence = 0;; ++sequence) {
        std::string name = TraceFile::FileName(base, sequence);
        if (SizeOf(name) == 0) break;
        ++files;
        EXPECT_LE(SizeOf(name), max) << name;
        int status;
        std::string out = TrcDump(name, status);
        ASSERT_EQ(status, 0) << out;
        for (size_t at = out.find("TextData SELECT "); at != std::string::npos;
             at = out.find("TextData SELECT ", at + 1)) {
            int n = std::atoi(out.c_str() + at + 16);
            ASSERT_EQ(n, next) << name;
            ++next;
        }
        // Every file but the last ends at its size; the last one was stopped.
        bool last = SizeOf(TraceFile::FileName(base, sequence + 1)) == 0;
        EXPECT_NE(out.find(last ? "end stopped" : "end full"), std::string::npos) << name;
    }
    EXPECT_EQ(next, total);
    EXPECT_GE(files, 3);
    EXPECT_EQ(file.CurrentBase(), base + "_" + std::to_string(files - 1));
}

TEST(TraceFileTest, LikeFollowsSqlServersPatterns) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"Northwind", "northwind", true},
        {"Northwind", "North%", true},
        {"Northwind", "%wind", true},
        {"Northwind", "N_rthwind", true},
        {"Nrthwind", "N_rthwind", false},
        {"a_b", "a[_]b", true},
        {"axb", "a[_]b", false},
        {"50%", "50[%]", true},
        {"500", "50[%]", false},
        {"[x]", "[[]x]", true},
        {"x", "[a-z]", true},
        {"X", "[^a-z]", false},
        {"5", "[^a-z]", true},
        {"", "%", true},
        {"abc", "a%c%", true},
        {"abc", "a%d", false},
        {"abc", "[abc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Like(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
}

}  // namespace
}  // namespace Trace
}  // namespace SqlStandin
