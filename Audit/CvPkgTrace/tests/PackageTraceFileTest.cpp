#include <gtest/gtest.h>

#include <cstdio>

#include "CvException.h"
#include "PackageTraceFile.h"
#include "PkgTraceTestSupport.h"
#include "TraceEventHandler.h"
#include "TraceFileReader.h"

namespace {

struct Parsed {
    bool ok;
    std::string messages;
    PkgTraceOptions options;
};

Parsed Parse(std::vector<std::u16string> args) {
    args.insert(args.begin(), u"cvpkgtrace");
    std::vector<const char16_t*> argv;
    for (const std::u16string& a : args) argv.push_back(a.c_str());
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    Parsed p;
    p.ok = ParseOptions(static_cast<int>(argv.size()), argv.data(), p.options, out);
    std::fclose(out);
    p.messages.assign(text, size);
    std::free(text);
    // The borrowed texts die with args.
    p.options.file = p.options.file ? u"(set)" : nullptr;
    p.options.instance = p.options.instance ? u"(set)" : nullptr;
    return p;
}

TEST(ParseOptions, MessagesTable) {
    struct Case {
        std::vector<std::u16string> args;
        const char* message;  // "" when accepted
    } cases[] = {
        {{u"-h"}, ""},
        {{u"-h", u"-h", u"-s", u"5", u"-x", u"2026-12-17 05:40:00.000"}, ""},
        {{u"-f", u"a.trc", u"-i", u"SRV"}, ""},
        {{u"/F", u"a.trc", u"/I", u"SRV", u"--TRUNCATED"}, ""},
        {{u"-F", u"a.trc", u"-i", u"SRV", u"/truncated"}, ""},
        {{u"-f", u"a", u"-i", u"S", u"-s", u"12", u"-x", u"2026-02-30 23:59:60.999"}, ""},
        {{u"-h", u"-f", u"x"}, "-h not allowed in combination with other options\n"},
        {{u"-h", u"--truncated"}, "-h not allowed in combination with other options\n"},
        {{u"file.trc"}, "Unexpected argument \"file.trc\"\n"},
        {{u"-q"}, "Unrecognized option \"-q\"\n"},
        {{u"-ff", u"x"}, "Unrecognized option \"-ff\"\n"},
        {{u"-f", u"a", u"-f", u"b"}, "Option -f was specified more than once\n"},
        {{u"-f", u"a", u"/I", u"S", u"-i", u"T"}, "Option -i was specified more than once\n"},
        {{u"--truncated", u"/TRUNCATED"}, "Option /TRUNCATED was specified more than once\n"},
        {{u"-f"}, "-f must be followed by a filename\n"},
        {{u"-f", u"a", u"-i"}, "-i must be followed by the instance name\n"},
        {{u"-f", u"a", u"-x"}, "-x must be followed by a timestamp\n"},
        {{u"-f", u"a", u"-s"}, "-s must be followed by a number\n"},
        {{u"-f", u"a", u"-s", u"0"}, "Invalid trace id number: 0\n"},
        {{u"-f", u"a", u"-s", u"7x"}, "-s must be followed by a trace id number\n"},
        {{u"-f", u"a", u"-s", u"-7"}, "-s must be followed by a trace id number\n"},
        {{u"-f", u"a", u"-s", u"99999999999"}, "-s must be followed by a trace id number\n"},
        {{u"-f", u"a", u"-x", u"2026-1-17 05:40:00.000"}, "Format of timestamp after -x is incorrect\n"},
        {{u"-f", u"a", u"-x", u"2026-13-17 05:40:00.000"}, "Format of timestamp after -x is incorrect\n"},
        {{u"-f", u"a", u"-x", u"2026-12-32 05:40:00.000"}, "Format of timestamp after -x is incorrect\n"},
        {{u"-f", u"a", u"-x", u"2026-12-17 24:40:00.000"}, "Format of timestamp after -x is incorrect\n"},
        {{u"-f", u"a", u"-x", u"2026-12-17 05:40:61.000"}, "Format of timestamp after -x is incorrect\n"},
        {{u"-f", u"a", u"-x", u"2026-12-17 05:40:00.0000"}, "Format of timestamp after -x is incorrect\n"},
        {{u"-f", u"a", u"-i", u"S", u"-s", u"5"}, "-x and -s must be specified together or not at all\n"},
        {{u"-f", u"a", u"-i", u"S", u"-x", u"2026-12-17 05:40:00.000"},
         "-x and -s must be specified together or not at all\n"},
        {{}, "-f option is required\n"},
        {{u"-s", u"5"}, "-f option is required\n"},
        {{u"-f", u"a"}, "-i option is required\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += Narrow(a) + " ";
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.ok, *c.message == 0) << shown;
        EXPECT_EQ(p.messages, c.message) << shown;
    }
}

TEST(ParseOptions, Values) {
    Parsed p = Parse({u"-f", u"a", u"-i", u"S", u"-s", u"4000000000", u"-x", u"2026-12-17 05:40:09.250", u"--truncated"});
    ASSERT_TRUE(p.ok) << p.messages;
    EXPECT_EQ(p.options.successorTraceId, 4000000000u);
    EXPECT_TRUE(p.options.successorTimeGiven);
    EXPECT_EQ(p.options.successorTime.wMonth, 12);
    EXPECT_EQ(p.options.successorTime.wSecond, 9);
    EXPECT_EQ(p.options.successorTime.wMilliseconds, 250);
    EXPECT_TRUE(p.options.truncated);
    EXPECT_FALSE(p.options.help);
}

TEST(CvPkgTraceProgram, HelpAndCommandLineErrors) {
    const std::string program = BinPath("cvpkgtrace");
    ProgramRun help = RunProgram(program + " -h");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage:\n    CvPkgTrace -h ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"-h -f x", "-h not allowed in combination with other options\n"},
        {"-f a -i S -s 0 -x '2026-12-17 05:40:00.000'", "Invalid trace id number: 0\n"},
        {"-f a -i S -s 7x", "-s must be followed by a trace id number\n"},
        {"-f a -i S -s 7 -x '2026-1-17 05:40:00.000'", "Format of timestamp after -x is incorrect\n"},
        {"-f a -i S -s 7", "-x and -s must be specified together or not at all\n"},
    };
    for (const Case& c : cases) {
        ProgramRun run = RunProgram(program + " " + c.args);
        EXPECT_EQ(run.exitCode, 1) << c.args;
        EXPECT_EQ(run.out, c.message) << c.args;
        EXPECT_EQ(run.err, help.out) << "the usage on standard error: " << c.args;
    }
}

TEST(CvPkgTraceProgram, MissingTraceFileEndsWithExitTwo) {
    TempDir dir;
    ProgramRun run = RunProgram(BinPath("cvpkgtrace") + " -f '" + (dir / "missing.trc") + "' -i 'SRV\\INST'");
    EXPECT_EQ(run.exitCode, 2);
    // The last line; debug lines of the platform may come before it.
    std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("Error:  ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("missing.trc"), std::string::npos) << run.err;
}

// Records the event loop's calls.
class RecordingListener : public TraceEventListener {
public:
    void Begin() override { calls.push_back("Begin"); }
    void OnPermEvent(const SYSTEMTIME& t, DWORD spid, const std::u16string& text, DWORD permissions, bool success,
                     const char16_t* db, size_t dbLength, const char16_t* owner, size_t ownerLength,
                     const char16_t* object, size_t objectLength) override {
        calls.push_back("Perm " + std::to_string(t.wSecond) + " " + std::to_string(spid) + " {" + Narrow(text) + "} " +
                        std::to_string(permissions) + (success ? " ok " : " failed ") +
                        Narrow(std::u16string(db, dbLength)) + "." + Narrow(std::u16string(owner, ownerLength)) +
                        "." + Narrow(std::u16string(object, objectLength)));
    }
    void OnStmtStartEvent(const SYSTEMTIME&, DWORD spid, const std::u16string& app, uint16_t dbid,
                          const std::u16string& text, bool sp) override {
        calls.push_back("Start " + std::to_string(spid) + " " + Narrow(app) + " " + std::to_string(dbid) + " {" +
                        Narrow(text) + "}" + (sp ? " sp" : ""));
    }
    void OnExceptionEvent(DWORD spid, const std::u16string& text) override {
        calls.push_back("Exception " + std::to_string(spid) + " {" + Narrow(text) + "}");
    }
    void OnEndOfFile(TraceEndKind kind) override { calls.push_back("EndOfFile " + std::to_string(kind)); }
    void End() override { calls.push_back("End"); }
    std::vector<std::string> calls;
};

const char kEvents[] =
    "event 40\n SPID 51\n StartTime 2026-12-17 05:40:01.000\n ApplicationName isql\n DatabaseID 7\n"
    " TextData select * from Orders\nend\n"
    "event 114\n SPID 51\n StartTime 2026-12-17 05:40:02.000\n Permissions 1\n Success 1\n DatabaseName Sales\n"
    " ObjectOwner dbo\n ObjectName Orders\n TextData select * from Orders\nend\n"
    // A permission event without an owner is skipped.
    "event 114\n SPID 51\n StartTime 2026-12-17 05:40:03.000\n Permissions 1\n DatabaseName Sales\n"
    " ObjectName Orders\nend\n"
    "event 44\n SPID 52\n StartTime 2026-12-17 05:40:04.000\n TextData select 2\nend\n"
    "event 33\n SPID 52\n StartTime 2026-12-17 05:40:05.000\n TextData deadlock\nend\n"
    "event 12\n SPID 52\n StartTime 2026-12-17 05:40:06.000\nend\n"
    "event 114\n SPID 53\n StartTime 2026-12-17 05:40:07.000\n DatabaseName d\n ObjectOwner o\n ObjectName n\nend\n";

TEST(ReadTraceEvents, EventsReachTheListener) {
    TempDir dir;
    ASSERT_TRUE(MakeTrace(dir, "t.trc", std::string(kEvents) + "stop\n"));
    PkgTraceFileReader reader(Path(dir / "t.trc"), 0, std::nullopt, false);
    RecordingListener listener;
    ReadTraceEvents(reader, listener);
    EXPECT_EQ(listener.calls,
              (std::vector<std::string>{"Begin", "Start 51 isql 7 {select * from Orders}",
                                        "Perm 2 51 {select * from Orders} 1 ok Sales.dbo.Orders",
                                        "Start 52  0 {select 2} sp", "Exception 52 {deadlock}",
                                        "Perm 7 53 {} 0 failed d.o.n", "EndOfFile 1", "End"}));
}

TEST(ReadTraceEvents, FileWithoutStopRecordEndsFull) {
    TempDir dir;
    ASSERT_TRUE(MakeTrace(dir, "t.trc", kEvents));
    PkgTraceFileReader reader(Path(dir / "t.trc"), 0, std::nullopt, true);
    RecordingListener listener;
    ReadTraceEvents(reader, listener);
    ASSERT_GE(listener.calls.size(), 2u);
    EXPECT_EQ(listener.calls[listener.calls.size() - 2], "EndOfFile 3");
}

TEST(ReadTraceEvents, EventWithoutStartTimeIsAFormatError) {
    TempDir dir;
    ASSERT_TRUE(MakeTrace(dir, "t.trc", "event 40\n SPID 51\n TextData select 1\nend\nstop\n"));
    PkgTraceFileReader reader(Path(dir / "t.trc"), 0, std::nullopt, false);
    RecordingListener listener;
    try {
        ReadTraceEvents(reader, listener);
        FAIL() << "no exception";
    } catch (const Corvane::FileFormatException& e) {
        EXPECT_NE(std::string(e.GetMessage()).find("A timestamp was expected for an event, but none was found."),
                  std::string::npos)
            << e.GetMessage();
    }
}

}  // namespace
