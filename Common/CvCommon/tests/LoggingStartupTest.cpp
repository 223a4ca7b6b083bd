#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "EventLog.h"
#include "Logger.h"
#include "LoggingStartup.h"
#include "TestSupport.h"
#include "Win32/RegistryKey.h"
#include "Win32Error.h"

using Win32::RegistryKey;

namespace {

const std::string kTool = VANTREL_BIN_DIR "/vantrel-reg";
const std::string kProbe = VANTREL_BIN_DIR "/trace-probe";
const char16_t kApplication[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

int RunCommand(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = pclose(pipe);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh machine, and the global logger back in its start-up state after.
class LoggingStartupTest : public ::testing::Test {
protected:
    LoggingStartupTest()
        : root("VANTREL_MACHINE_ROOT", machine.path()),
          name("VANTREL_MACHINE_NAME", "HOSTA"),
          debugOutput("VANTREL_DEBUG_OUTPUT", machine / "debug.txt") {}
    void TearDown() override {
        logger.Close();
        logger.SetDebugOutputThreshold(LogDebugInfo);
        logger.SetLastErrorMsg("");
    }
    TempDir machine;
    ScopedEnv root;
    ScopedEnv name;
    ScopedEnv debugOutput;
};

}  // namespace

TEST_F(LoggingStartupTest, TraceValueSetByTheToolChangesTheProgramsThreshold) {
    const struct {
        const char* what;
        const char* set;  // arguments of "vantrel-reg set", null: no Trace value
        const char* source;
        unsigned threshold;
    } cases[] = {
        {"listed with blanks among others", "Trace REG_SZ ' CvAudit ,\t CvRepAgt \r\n, CvExport'", "CvRepAgt", 2},
        {"first in the list", "Trace REG_SZ 'CvRepAgt,CvAudit'", "CvRepAgt", 2},
        {"other case", "Trace REG_SZ 'cvrepagt'", "CvRepAgt", 3},
        {"a longer name", "Trace REG_SZ 'CvRepAgtX, CvRep'", "CvRepAgt", 3},
        {"blank inside the name", "Trace REG_SZ 'Cv RepAgt'", "CvRepAgt", 3},
        {"every program", "Trace REG_SZ '*'", "CvAudit", 2},
        {"every program with blanks", "Trace REG_SZ ' * '", "CvExport", 2},
        {"empty value", "Trace REG_SZ ''", "CvRepAgt", 3},
        {"no Trace value", nullptr, "CvRepAgt", 3},
        // A Trace value of another type leaves tracing off; the program starts.
        {"a number", "Trace REG_DWORD 1", "CvRepAgt", 3},
    };
    for (const auto& c : cases) {
        RunCommand(kTool + " delete 'HKLM\\SOFTWARE\\Corvane' Trace 2>/dev/null");
        if (c.set) {
            ASSERT_EQ(RunCommand(kTool + " set 'HKLM\\SOFTWARE\\Corvane' " + c.set), 0) << c.what;
        }
        std::remove((machine / "debug.txt").c_str());
        std::string out;
        ASSERT_EQ(RunCommand(kProbe + " " + c.source, &out), 0) << c.what;
        EXPECT_EQ(out, std::to_string(c.threshold) + "\n") << c.what;
        bool traced = ReadWholeFile(machine / "debug.txt").find("trace-probe: a trace message") != std::string::npos;
        EXPECT_EQ(traced, c.threshold == 2) << c.what;
    }
}

TEST_F(LoggingStartupTest, TracingInThisProcess) {
    // No SOFTWARE\Corvane key at all.
    InitializeTracing(u"CvRepAgt");
    EXPECT_EQ(logger.GetDebugOutputThreshold(), LogDebugInfo);
    RegistryKey corvane;
    corvane.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    corvane.SetString("Trace", "CvAudit, CvRepAgt");
    InitializeTracing(u"CvRepAgt");
    EXPECT_EQ(logger.GetDebugOutputThreshold(), LogTrace);
    logger.Log(LogTrace, "a trace line");
    CvDebug("a debug line %d", 3);
    std::string debug = ReadWholeFile(machine / "debug.txt");
    EXPECT_NE(debug.find("a trace line"), std::string::npos);
    EXPECT_NE(debug.find("a debug line 3"), std::string::npos);
}

TEST_F(LoggingStartupTest, InitializeLoggingRegistersTheSourceAndOpensTheEventLog) {
    EXPECT_TRUE(InitializeLogging("/opt/vantrel/bin/Notelib.dll", "CvRepAgt", true));
    EXPECT_EQ(logger.GetStdoutThreshold(), LogDebugInfo);
    EXPECT_TRUE(logger.IsEventLogOpen());
    EXPECT_EQ(logger.GetEventLogThreshold(), LogInformation);
    RegistryKey source;
    source.Open(HKEY_LOCAL_MACHINE, (std::u16string(kApplication) + u"\\CvRepAgt").c_str(), KEY_READ);
    EXPECT_EQ(source.QueryDWord(u"TypesSupported"), 7u);
    DWORD type = 0;
    EXPECT_TRUE(source.QueryValue(u"EventMessageFile", &type, nullptr, nullptr));
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(source.QueryString(u"EventMessageFile", false), u"/opt/vantrel/bin/Notelib.dll");
    DWORD unused;
    EXPECT_FALSE(source.QueryDWord(u"CategoryCount", &unused));
    std::u16string text;
    EXPECT_FALSE(source.QueryString(u"ParameterMessageFile", &text, false));

    logger.Close();
    EXPECT_TRUE(InitializeLogging(u"/opt/vantrel/bin/Notelib.dll", u"CvAudit", false));
    EXPECT_EQ(logger.GetStdoutThreshold(), LogOff);
    CvInfo("started");
    std::vector<Platform::EventLog::Record> records;
    ASSERT_TRUE(Platform::EventLog::ReadAll(machine.path(), records));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().source, "CvAudit");
}

TEST_F(LoggingStartupTest, AnExistingSourceKeyIsNeverRewritten) {
    RegistryKey application, existing;
    application.Open(HKEY_LOCAL_MACHINE, kApplication, KEY_ALL_ACCESS);
    existing.Create(application, u"CvExport", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    existing.SetDWord("TypesSupported", 1);
    existing.SetExpandString("EventMessageFile", "C:\\old\\Notelib.dll");

    Win32::EventSource::Configuration configuration = {u"CvExport", 3, u"/new/cat.dll", u"/new/Notelib.dll",
                                                       u"/new/param.dll", 7};
    Win32::EventSource::Register(&configuration);
    EXPECT_TRUE(InitializeLogging("/new/Notelib.dll", "CvExport", false));
    EXPECT_EQ(existing.QueryDWord(u"TypesSupported"), 1u);
    EXPECT_EQ(existing.QueryString("EventMessageFile", false), "C:\\old\\Notelib.dll");
    DWORD unused;
    EXPECT_FALSE(existing.QueryDWord(u"CategoryCount", &unused));
    EXPECT_EQ(logger.GetLastErrorMsg(), "");

    // A new source gets every file it is given.
    Win32::EventSource::Configuration full = {u"CvFull", 3, u"/new/cat.dll", u"/new/Notelib.dll", u"/new/param.dll", 7};
    Win32::EventSource::Register(&full);
    RegistryKey written;
    written.Open(application, u"CvFull", KEY_READ);
    EXPECT_EQ(written.QueryDWord(u"TypesSupported"), 7u);
    EXPECT_EQ(written.QueryDWord(u"CategoryCount"), 3u);
    EXPECT_EQ(written.QueryString(u"CategoryMessageFile", false), u"/new/cat.dll");
    EXPECT_EQ(written.QueryString(u"ParameterMessageFile", false), u"/new/param.dll");
    EXPECT_EQ(written.QueryString(u"EventMessageFile", false), u"/new/Notelib.dll");
}

TEST_F(LoggingStartupTest, RegistrationFailureIsReportedAndTheProgramGoesOn) {
    // The Application key refuses to be opened for writing.
    ASSERT_EQ(RunCommand(kTool + " protect 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application' 0x6"), 0);
    EXPECT_EQ(logger.RegisterNotelib("/opt/Notelib.dll", "CvRepAgt"), 0);
    std::string expected = "[CvRepAgt] While writing Event Log registry entries, the following error occurred:\r\n"
                           "The following error occurred while attempting to open registry key "
                           "\"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\": " +
                           GetErrorString(5) + " (error #5)\r\n\r\nMessages may not be logged to the Windows Event Log.";
    EXPECT_EQ(logger.GetLastErrorMsg().substr(0, expected.size()), expected);

    EXPECT_TRUE(InitializeLogging("/opt/Notelib.dll", "CvRepAgt", false));
    EXPECT_EQ(logger.GetLastErrorMsg(),
              "[CvRepAgt] An error occurred while writing Event Log registry entries.  Messages will be logged to the "
              "Event Log anyway, but they may not be properly formatted when viewed with Event Viewer.\n");

    // Neither the registry entries nor the event log: the event log's
    // directory cannot be made.
    logger.Close();
    std::filesystem::remove_all(machine / "EventLog");
    std::ofstream(machine / "EventLog") << "not a directory";
    EXPECT_FALSE(InitializeLogging("/opt/Notelib.dll", "CvRepAgt", false));
    EXPECT_EQ(logger.GetLastErrorMsg(),
              "[CvRepAgt] An error occurred while writing Event Log registry entries.  Messages will not be logged in "
              "the Windows Event Log.\n");
}

TEST(MessageFileTest, TheMessageFileLiesBesideTheRunningProgram) {
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(MessageFileBesideProgram(), (program.parent_path() / "Notelib.dll").string());
}
