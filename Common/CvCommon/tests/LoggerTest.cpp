#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "CvException.h"
#include "EventLog.h"
#include "Logger.h"
#include "TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VANTREL_LEAK_CHECK 1
#else
#define VANTREL_LEAK_CHECK 0
#endif

namespace {

// Every test starts from the global logger's start-up state.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger.Close();
        logger.SetDebugOutputThreshold(LogOff);
        logger.SetLastErrorMsg("");
    }
    void TearDown() override {
        logger.Close();
        logger.SetDebugOutputThreshold(LogDebugInfo);
    }
    TempDir dir;
};

size_t OpenDescriptorCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

}  // namespace

TEST(LogSeverityTest, RowsAndClamping) {
    struct Case {
        uint32_t severity;
        const char* name;
        WORD type;
        DWORD id;
    } cases[] = {
        {0, "Trace", EVENTLOG_INFORMATION_TYPE, 0x4FFF0001},
        {1, "Trace", EVENTLOG_INFORMATION_TYPE, 0x4FFF0001},
        {2, "Trace", EVENTLOG_INFORMATION_TYPE, 0x4FFF0001},
        {3, "Debug Info", EVENTLOG_INFORMATION_TYPE, 0x4FFF0001},
        {4, "Debug Warning", EVENTLOG_WARNING_TYPE, 0x8FFF0002},
        {5, "Debug Error", EVENTLOG_ERROR_TYPE, 0xCFFF0003},
        {6, "Information", EVENTLOG_INFORMATION_TYPE, 0x4FFF0001},
        {7, "Audit Failure", EVENTLOG_AUDIT_FAILURE, 0x4FFF0001},
        {8, "Audit Success", EVENTLOG_AUDIT_SUCCESS, 0x4FFF0001},
        {9, "Warning", EVENTLOG_WARNING_TYPE, 0x8FFF0002},
        {10, "Error", EVENTLOG_ERROR_TYPE, 0xCFFF0003},
        {11, "Error", EVENTLOG_ERROR_TYPE, 0xCFFF0003},
        {255, "Error", EVENTLOG_ERROR_TYPE, 0xCFFF0003},
    };
    for (const Case& c : cases) {
        const LogSeverityInfo& info = GetSeverityInfo(c.severity);
        EXPECT_STREQ(info.name, c.name) << c.severity;
        EXPECT_EQ(info.eventType, c.type) << c.severity;
        EXPECT_EQ(info.messageId, c.id) << c.severity;
    }
}

TEST_F(LoggerTest, ExtendedTextAndLastMessage) {
    struct Case {
        const char* text;
        const char* file;
        int line;
        const char* extended;
    } cases[] = {
        {"plain", nullptr, 0, "plain\n"},
        {"ends in newline\n", nullptr, 0, "ends in newline\n"},
        {"with file", "Src/X.cpp", 42, "with file\n(File \"Src/X.cpp\", line 42)\n"},
        {"empty file name", "", 7, "empty file name\n"},
        {"", nullptr, 0, "\n"},
    };
    for (const Case& c : cases) {
        logger.Log(LogError, c.text, c.file, c.line);
        EXPECT_EQ(logger.GetLastErrorMsg(), c.extended) << c.text;
    }
}

TEST_F(LoggerTest, LastMessageTakesSeverityFiveAndUp) {
    logger.Log(LogInformation, "information");
    EXPECT_EQ(logger.GetLastErrorMsg(), "information\n");
    logger.Log(LogDebugWarning, "debug warning");
    EXPECT_EQ(logger.GetLastErrorMsg(), "information\n");
    logger.Log(LogDebugError, "debug error");
    EXPECT_EQ(logger.GetLastErrorMsg(), "debug error\n");
}

// A message that no output takes is the last message as its text reads
// through UTF-16: seven-bit text as it is, other bytes as the ANSI code
// page converts them (a byte that is no UTF-8 becomes U+FFFD), and an
// output that takes it still gets its entry.
TEST_F(LoggerTest, LastMessageOfAMessageNoOutputTakes) {
    const unsigned saved = GetACP();
    struct Case {
        unsigned codePage;
        const char* text;
        const char* last;
    } cases[] = {
        {CP_UTF8, "plain ascii", "plain ascii\n"},
        {CP_UTF8, "caf\xC3\xA9", "caf\xC3\xA9\n"},
        {CP_UTF8, "bad \xFF byte", "bad \xEF\xBF\xBD byte\n"},
        {1252, "plain\n", "plain\n"},
        {1252, "caf\xE9", "caf\xE9\n"},
    };
    for (const Case& c : cases) {
        SetAnsiCodePage(c.codePage);
        logger.Log(LogError, c.text);
        EXPECT_EQ(logger.GetLastErrorMsg(), c.last) << c.text;
    }
    SetAnsiCodePage(saved);
    std::string path = dir / "vantrel.log";
    ASSERT_TRUE(logger.OpenLogFile(path.c_str(), LogError));
    logger.Log(LogDebugError, "below the file");
    EXPECT_EQ(logger.GetLastErrorMsg(), "below the file\n");
    logger.Log(LogError, "to the file");
    EXPECT_EQ(logger.GetLastErrorMsg(), "to the file\n");
    logger.CloseLogFile();
    const std::string text = ReadWholeFile(path);
    EXPECT_EQ(text.find("below the file"), std::string::npos) << text;
    EXPECT_NE(text.find("- Error\nto the file\n"), std::string::npos) << text;
}

// A message below every output's threshold reaches none of them, and from
// LogDebugError on it still becomes the last message with every output off.
TEST_F(LoggerTest, AMessageBelowEveryThresholdDoesNothing) {
    std::string path = dir / "vantrel.log";
    ASSERT_TRUE(logger.OpenLogFile(path.c_str(), LogDebugWarning));
    logger.Log(LogDebugInfo, "skipped");
    logger.Log(LogTrace, u"skipped too");
    logger.Log(LogDebugWarning, "written");
    logger.CloseLogFile();
    const std::string text = ReadWholeFile(path);
    EXPECT_EQ(text.find("skipped"), std::string::npos) << text;
    EXPECT_NE(text.find("written"), std::string::npos) << text;
    EXPECT_EQ(logger.GetMinimum(), static_cast<uint32_t>(LogOff));
    logger.Log(LogDebugInfo, "below");
    EXPECT_EQ(logger.GetLastErrorMsg(), "");
    logger.Log(LogDebugError, "last");
    EXPECT_EQ(logger.GetLastErrorMsg(), "last\n");
}

TEST_F(LoggerTest, LogFileEntriesAndThreshold) {
    std::string path = dir / "vantrel.log";
    ASSERT_TRUE(logger.OpenLogFile(path.c_str(), LogWarning));
    logger.Log(LogInformation, "below the threshold");
    logger.Log(LogWarning, u"caf\u00E9 warning");
    logger.Log(LogError, "failed", 5, "F.cpp", 9);
    logger.CloseLogFile();
    logger.Log(LogError, "after close");

    std::string text = ReadWholeFile(path);
    std::regex entry(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} - Warning\ncaf\xC3\xA9 warning\n\n)"
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} - Error\nfailed  \(Error 5: Access is denied\.\)\n)"
        R"(\(File "F\.cpp", line 9\)\n\n)");
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
    EXPECT_EQ(logger.GetLogFileThreshold(), static_cast<uint32_t>(LogOff));
}

TEST_F(LoggerTest, OpenLogFileFailsInMissingDirectory) {
    EXPECT_FALSE(logger.OpenLogFile((dir / "no/such/dir/x.log").c_str(), LogError));
    EXPECT_FALSE(logger.IsLogFileOpen());
    EXPECT_EQ(logger.GetLogFileThreshold(), static_cast<uint32_t>(LogOff));
}

TEST_F(LoggerTest, OutsideTextIsNeverAFormat) {
    std::string path = dir / "f.log";
    ASSERT_TRUE(logger.OpenLogFile(path.c_str(), LogError));
    const char* outside = "name %s%s%n %ls";
    CvError("Peer sent %s", outside);
    logger.Log(LogError, outside);
    logger.CloseLogFile();
    EXPECT_EQ(CountOf(ReadWholeFile(path), "name %s%s%n %ls"), 2u);
}

TEST_F(LoggerTest, DebuggerLineTags) {
    std::string path = dir / "debug.out";
    ScopedEnv env("VANTREL_DEBUG_OUTPUT", path);
    logger.SetDebugOutputThreshold(LogTrace);
    logger.Log(LogError, "e", "A.cpp", 3);
    logger.Log(LogWarning, "w\n");
    logger.Log(LogInformation, "i", "", 0);
    CvDebug("debug %d", 1);
    EXPECT_EQ(ReadWholeFile(path),
              "[CORVANE] [ERROR]:      A.cpp(3) : e\n"
              "[CORVANE] [WARNING]:    w\n"
              "[CORVANE] :             i\n"
              "[CORVANE] :             debug 1\n");
}

TEST_F(LoggerTest, DebugOutputOnByDefaultAtThree) {
    Logger fresh;
    EXPECT_EQ(fresh.GetDebugOutputThreshold(), 3u);
    EXPECT_EQ(fresh.GetMinimum(), 3u);
    EXPECT_EQ(fresh.GetStdoutThreshold(), 255u);
    EXPECT_EQ(fresh.GetEventLogThreshold(), 255u);
}

TEST_F(LoggerTest, CloseStopsEveryOutput) {
    std::string path = dir / "debug.out";
    ScopedEnv env("VANTREL_DEBUG_OUTPUT", path);
    logger.SetDebugOutputThreshold(LogTrace);
    logger.SetStdoutThreshold(LogTrace);
    logger.Close();
    EXPECT_EQ(logger.GetMinimum(), 255u);
    testing::internal::CaptureStdout();
    CvDebug("after close");
    logger.Log(LogInformation, "after close");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ReadWholeFile(path), "");
}

TEST_F(LoggerTest, StdoutEntries) {
    logger.SetStdoutThreshold(LogDebugInfo);
    testing::internal::CaptureStdout();
    CvInfo("collected %lu rows from %s", static_cast<DWORD>(12), "pubs");
    CvDebug(u"wide %s", u"debug");
    logger.Log(LogTrace, "trace is below the threshold");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" - Information\ncollected 12 rows from pubs\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" - Debug Info\nwide debug\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("trace"), std::string::npos);
}

TEST_F(LoggerTest, EventLogRecords) {
    ScopedEnv root("VANTREL_MACHINE_ROOT", dir.path());
    ScopedEnv name("VANTREL_MACHINE_NAME", "AUDITSRV");
    ASSERT_TRUE(logger.OpenWindowsEventLog(static_cast<const char*>(nullptr), "CvTest", LogInformation));
    logger.Log(LogDebugInfo, "below threshold");
    CvWarning("disk %s nearly full", "D:");
    logger.Log(LogError, "tab\there", "E.cpp", 1);
    logger.CloseWindowsEventLog();
    logger.Log(LogError, "after close");

    std::vector<Platform::EventLog::Record> records;
    ASSERT_TRUE(Platform::EventLog::ReadAll(dir.path(), records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "CvTest");
    EXPECT_EQ(records[0].machine, "AUDITSRV");
    EXPECT_EQ(records[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(records[0].eventId, 0x8FFF0002u);
    ASSERT_EQ(records[0].strings.size(), 1u);
    EXPECT_EQ(records[0].strings[0], "disk D: nearly full\n");
    EXPECT_EQ(records[1].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(Platform::EventLog::FormatMessage(records[1]), "tab\there\n(File \"E.cpp\", line 1)\n");
}

TEST_F(LoggerTest, EventLogOfUnknownMachineFails) {
    ScopedEnv root("VANTREL_MACHINE_ROOT", dir.path());
    EXPECT_FALSE(logger.OpenWindowsEventLog("NOSUCHMACHINE", "CvTest", LogInformation));
    EXPECT_FALSE(logger.IsEventLogOpen());
    EXPECT_EQ(logger.GetEventLogThreshold(), 255u);
}

TEST_F(LoggerTest, RegisterSourceConsoleFlag) {
    ScopedEnv root("VANTREL_MACHINE_ROOT", dir.path());
    logger.RegisterSource("CvAudit", 0);
    EXPECT_TRUE(logger.IsEventLogOpen());
    EXPECT_EQ(logger.GetEventLogThreshold(), 6u);
    EXPECT_EQ(logger.GetStdoutThreshold(), 255u);
    logger.RegisterSource("CvAudit", 1);
    EXPECT_EQ(logger.GetStdoutThreshold(), 3u);
}

TEST_F(LoggerTest, ErrorStrings) {
    struct Case {
        DWORD code;
        const char* text;
    } cases[] = {
        {0, "The operation completed successfully."},
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {112, "There is not enough space on the disk."},
        {10061, "No connection could be made because the target machine actively refused it."},
        {2102, "The workstation driver is not installed."},  // network range
        {2999, "<<Error message not found.>>"},
        {0xDEADBEEF, "<<Error message not found.>>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetErrorString(c.code), c.text) << c.code;
        EXPECT_EQ(GetErrorWString(c.code), std::u16string(c.text, c.text + std::strlen(c.text))) << c.code;
    }
}

// Writers keep logging while the file is closed under them: every entry in
// the file is whole, and nothing touches a closed stream.
TEST_F(LoggerTest, CloseLogFileWhileWritersRun) {
    std::string path = dir / "race.log";
    ASSERT_TRUE(logger.OpenLogFile(path.c_str(), LogInformation));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            while (!stop) CvInfo("writer %d entry with some text", t);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logger.CloseLogFile();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto& w : writers) w.join();
    std::string text = ReadWholeFile(path);
    std::regex entry(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} - Information\nwriter \d entry with some text\n\n)");
    size_t entries = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) ++entries;
    EXPECT_GT(entries, 0u);
    EXPECT_EQ(CountOf(text, " - Information\n"), entries);
    EXPECT_EQ(CountOf(text, "\n\n"), entries);
}

// Threads that open log files at once leave exactly one stream open: no
// stream is lost between one thread's close and another's open.
TEST_F(LoggerTest, ConcurrentOpensLeaveOneLogFileOpen) {
    size_t before = OpenDescriptorCount();
    ASSERT_GT(before, 0u);
    std::atomic<bool> go{false};
    std::vector<std::thread> openers;
    for (int t = 0; t < 8; ++t)
        openers.emplace_back([&, t] {
            std::string path = dir / ("concurrent-" + std::to_string(t) + ".log");
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) EXPECT_TRUE(logger.OpenLogFile(path.c_str(), LogError));
        });
    go = true;
    for (auto& t : openers) t.join();
    EXPECT_TRUE(logger.IsLogFileOpen());
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
    logger.CloseLogFile();
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// The same for event sources, which are memory rather than descriptors:
// LeakSanitizer finds a source that no longer has an owner.
TEST_F(LoggerTest, ConcurrentOpensLeaveOneEventSource) {
    ScopedEnv root("VANTREL_MACHINE_ROOT", dir.path());
    ScopedEnv name("VANTREL_MACHINE_NAME", "AUDITSRV");
    std::atomic<bool> go{false};
    std::vector<std::thread> openers;
    for (int t = 0; t < 8; ++t)
        openers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i)
                EXPECT_TRUE(logger.OpenWindowsEventLog(static_cast<const char*>(nullptr), "CvTest", LogError));
        });
    go = true;
    for (auto& t : openers) t.join();
    EXPECT_TRUE(logger.IsEventLogOpen());
    EXPECT_EQ(logger.GetEventLogThreshold(), static_cast<uint32_t>(LogError));
#if VANTREL_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
    GTEST_SKIP() << "lost event sources are seen by LeakSanitizer only";
#endif
}

TEST_F(LoggerTest, DebugTimerLogsElapsedTime) {
    std::string path = dir / "debug.out";
    ScopedEnv env("VANTREL_DEBUG_OUTPUT", path);
    logger.SetDebugOutputThreshold(LogDebugInfo);
    {
        DebugTimer timer("import");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string text = ReadWholeFile(path);
    EXPECT_NE(text.find("import - Timer starting."), std::string::npos) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(import - Timer stopped: (\d+\.\d{3}) sec)"))) << text;
    EXPECT_GE(std::stod(m[1]), 0.015);
}

TEST(CvExceptionTest, MessagesOfTheFamily) {
    Win32::Exception e(5, "open the key");
    EXPECT_STREQ(e.GetMessage(), "open the key: Access is denied. (error #5)");
    EXPECT_EQ(e.GetCode(), 5u);

    CvOutOfMemoryException oom("X.cpp", 12);
    EXPECT_STREQ(oom.GetMessage(), "Out of memory");
    std::unique_ptr<CvException> oomClone(oom.Clone());
    EXPECT_STREQ(oomClone->GetMessage(), "Out of memory");
    EXPECT_STREQ(oomClone->GetFile(), "");

    CvAppException app("bad version", "V.cpp", 3);
    CvWin32Exception fromApp(app);
    EXPECT_STREQ(fromApp.GetMessage(), "bad version");
    EXPECT_STREQ(fromApp.GetFile(), "V.cpp");
    EXPECT_EQ(fromApp.GetLine(), 3);
}

TEST(CvExceptionTest, ClonesKeepClassAndFields) {
    std::vector<std::unique_ptr<CvException>> originals;
    originals.emplace_back(new CvAppException("app", "a.cpp", 1));
    originals.emplace_back(new CvWin32Exception("win32", "b.cpp", 2));
    originals.emplace_back(new CvAssertException("x > 0", "c.cpp", 3));
    originals.emplace_back(new CvStringException("conversion"));
    originals.emplace_back(new Win32::Exception(2, "read"));
    for (const auto& e : originals) {
        std::unique_ptr<CvException> copy(e->Clone());
        EXPECT_EQ(typeid(*copy), typeid(*e));
        EXPECT_STREQ(copy->GetMessage(), e->GetMessage());
        EXPECT_STREQ(copy->GetFile(), e->GetFile());
        EXPECT_EQ(copy->GetLine(), e->GetLine());
    }
    Win32::Exception w(2, "read");
    std::unique_ptr<CvException> wc(w.Clone());
    EXPECT_EQ(dynamic_cast<Win32::Exception&>(*wc).GetCode(), 2u);
}

TEST_F(LoggerTest, HandleErrorForms) {
    std::string path = dir / "debug.out";
    ScopedEnv env("VANTREL_DEBUG_OUTPUT", path);
    logger.SetDebugOutputThreshold(LogDebugInfo);
    try {
        Win32::HandleError("RegOpenKeyEx", 5, nullptr);
        FAIL();
    } catch (const Win32::Exception& e) {
        EXPECT_STREQ(e.GetMessage(), "Access is denied.");
        EXPECT_EQ(e.GetCode(), 5u);
    }
    try {
        Win32::HandleError("CreateFile", 3, "open 'C:\\x\\y.dat'");
        FAIL();
    } catch (const Win32::Exception& e) {
        EXPECT_STREQ(e.GetMessage(),
                     "The following error occurred while attempting to open 'C:\\x\\y.dat': The system cannot find "
                     "the path specified. (error #3)");
    }
    SetLastError(2);
    try {
        Win32::HandleError("DeleteFile");
        FAIL();
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.GetCode(), 2u);
    }
    std::string debug = ReadWholeFile(path);
    EXPECT_NE(debug.find("Win32 error 5 (Access is denied.) in RegOpenKeyEx"), std::string::npos) << debug;
    EXPECT_NE(debug.find("open 'C:\\x\\y.dat': Win32 error 3 (The system cannot find the path specified.) in CreateFile"),
              std::string::npos)
        << debug;
}

TEST_F(LoggerTest, AssertFailedLogsAndThrows) {
    try {
        CV_ASSERT(1 + 1 == 3);
        FAIL();
    } catch (const CvAssertException& e) {
        EXPECT_STREQ(e.GetMessage(), "1 + 1 == 3");
        EXPECT_NE(std::string(e.GetFile()).find("LoggerTest.cpp"), std::string::npos);
    }
    std::string last = logger.GetLastErrorMsg();
    EXPECT_EQ(last.rfind("Assertion failed: 1 + 1 == 3\n(File \"", 0), 0u) << last;
}

// A log file that takes debug messages gets them even while every other
// output is off.
TEST_F(LoggerTest, DebugReachesALogFileThatTakesIt) {
    std::string path = dir / "debug.log";
    ASSERT_EQ(logger.GetMinimum(), 255u);
    ASSERT_TRUE(logger.OpenLogFile(path.c_str(), LogDebugInfo));
    EXPECT_EQ(logger.GetMinimum(), 3u);
    CvDebug("attach %s", "pubs");
    logger.CloseLogFile();
    EXPECT_EQ(logger.GetMinimum(), 255u);
    EXPECT_NE(ReadWholeFile(path).find(" - Debug Info\nattach pubs\n"), std::string::npos);
}
