/*
 * Checks how processor exceptions become text reports, dump files and C++ exceptions. Many tests
 * hand the reporter a record built by hand whose stack pointer points into an ordinary array, so
 * the expected stack lines can be computed from that array. Others raise an exception in software
 * and catch what the translator throws, and the last group spawns a helper program that faults for
 * real, then examines its wait status, output and dump directory. Image base, report mode and dump
 * switch are settings that outlive a single test, so a test sets what it depends on, and one that
 * turns dumps on turns them off again before its checks.
 */
#include "ExceptionReport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "CrashDumpFormat.h"
#include "CvException.h"
#include "Logger.h"
#include "TestSupport.h"

// Every dump attempt counts towards the process's limit of three (the fourth
// ends the process with 101), so tests that run in this process make at most
// three attempts in all; the limit itself is shown by the helper program.

namespace {

// Pads to 16 digits, the form the reports use for registers, stack words and the accessed address:
// 0x20 becomes 0000000000000020.
std::string Hex16(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// Leaves out leading zeros, the form of the image base in the header line: 0 gives "0", not
// sixteen zeros.
std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIx64, value);
    return text;
}

// Cuts at each end character and drops it. An empty piece between two ends is kept, but nothing is
// added after a final end: "a\rb\r" gives two pieces, so a report that ends in its separator
// yields exactly its number of lines.
std::vector<std::string> SplitOn(const std::string& text, char end) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == end) {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

std::vector<std::string> DumpFilesIn(const std::string& directory) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().extension() == ".dmp") files.push_back(entry.path().string());
    }
    // directory_iterator gives entries in no specified order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

unsigned ModeOf(const std::string& path) {
    struct stat st{};
    // The error value has bits outside 07777, so it can't equal a real mode, and a missing file
    // fails a comparison with 0600.
    if (stat(path.c_str(), &st) != 0) return ~0u;
    return st.st_mode & 07777;
}

// A synthetic exception over a fake stack: the stack words and the frame
// chain live in `words`, which holds 64 KB aligned to a page, so the frame
// window (16 KB either side of the stack pointer's page) lies inside it.
struct FakeStack {
    // Zeroed, so a word no test has set reads as 0, which as a frame pointer lies outside the
    // window and ends a chain. The page alignment matters because the window is measured from the
    // start of the stack pointer's page.
    alignas(4096) uint64_t words[8192] = {};

    uint64_t AddressOf(size_t index) const { return reinterpret_cast<uint64_t>(&words[index]); }
    size_t IndexOf(uint64_t address) const { return (address - AddressOf(0)) / sizeof(uint64_t); }
    // The stack pointer: the start of the third page, so the window is
    // words[0] .. words[4096] (16 KB below, 16 KB above, bounds included).
    static constexpr size_t kStackIndex = 2048;
    uint64_t StackPointer() const { return AddressOf(kStackIndex); }
    uint64_t WindowLow() const { return AddressOf(0); }
    // 4096 words are 32 KB, which is 16 KB past the stack pointer at word 2048. The bound itself
    // still counts as inside, so the first address outside is 8 bytes further on.
    uint64_t WindowHigh() const { return AddressOf(4096); }

    // Links frames at the given word indices: each points at the next, the
    // last at `last`; the return address and four words are marked by frame.
    void Chain(const std::vector<size_t>& frames, uint64_t last) {
        for (size_t i = 0; i < frames.size(); ++i) {
            uint64_t* frame = &words[frames[i]];
            // Word 0 plays the saved frame pointer, which is what the walk follows. The value of
            // last decides how the walk ends: 0 or any address outside the window stops it after
            // this frame.
            frame[0] = i + 1 < frames.size() ? AddressOf(frames[i + 1]) : last;
            // The marks tell frame and word apart: word 3 of the second frame is 0xA0000103.
            // Frames must be at least six words apart, or one frame's marks would overwrite the
            // next one's link.
            for (int k = 1; k <= 5; ++k) frame[k] = 0xA0000000u + i * 0x100 + k;
        }
    }
};

// Builds the expected line from the stack's current words, so it must be called after Chain has
// marked them. The number is the frame's place in the walk, counted from 0, while index is its
// place in the array.
std::string FrameLine(const FakeStack& stack, int number, size_t index) {
    std::string line = "Frame " + std::to_string(number);
    for (int k = 1; k <= 5; ++k) line += " " + Hex16(stack.words[index + k]);
    return line;
}

// A record and context joined the way the reporter receives them. The pointers member refers to
// this object's own record and context, so a copy would still point at the original's; pass it by
// address and keep it alive during the call.
struct SyntheticException {
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};

    SyntheticException(DWORD code, uint64_t rsp, uint64_t rbp) {
        record.ExceptionCode = code;
        record.ExceptionAddress = reinterpret_cast<void*>(0x401000);
        // Each register has a value of its own, so a report that mixed up two of them would show
        // it.
        context.Rax = 0x1111;
        context.Rbx = 0x2222;
        context.Rcx = 0x3333;
        context.Rdx = 0x4444;
        context.Rdi = 0x5555;
        context.Rsi = 0x6666;
        context.Rbp = rbp;
        context.Rsp = rsp;
    }
};

// Runs the helper program with the arguments; returns the wait status and
// its standard output and error.
struct HelperRun {
    // Stays at -1 if the program can't be started. With the Linux status macros that value counts
    // neither as an exit nor as a death by signal, so the callers' first assertion fails instead
    // of reading a false result.
    int status = -1;
    std::string out;
    std::string err;
};

// Spawns the program, waits for it and then reads back the two files its output was sent to. The
// files live in scratch, which the callers keep apart from the directory that receives the dumps.
HelperRun RunHelper(const std::string& program, const std::vector<std::string>& args, const std::string& scratch) {
    HelperRun run;
    const std::string outPath = scratch + "/helper.out";
    const std::string errPath = scratch + "/helper.err";
    std::vector<char*> argv;
    // posix_spawn wants pointers to non-const characters but does not change them. The pointers
    // refer to the caller's strings, which outlive the call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The argument list has no length; the null pointer marks its end.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files rather than pipes, so the child can't block on a full pipe while this process sits in
    // waitpid. O_TRUNC clears what an earlier run in the same directory left behind.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The sanitizers must leave the fault signals to the program's handler.
    ScopedEnv asan("ASAN_OPTIONS", "allow_user_segv_handler=1:detect_leaks=0");
    pid_t pid = 0;
    // posix_spawn returns 0 on success and an error number otherwise, not -1. The child gets
    // environ as it stands now, so the sanitizer option has to be set before this call.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        waitpid(pid, &run.status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only after waitpid, when the child has ended and can write no more.
    run.out = ReadWholeFile(outPath);
    run.err = ReadWholeFile(errPath);
    return run;
}

// Joined from two adjacent string literals, so the build has to define VANTREL_BIN_DIR as a quoted
// string.
const std::string kHelper = VANTREL_BIN_DIR "/cvcommon-fault";

// Starts and leaves each test with no module, mode 0 and dumps off. Resetting on the way out
// matters as much as on the way in, since the plain tests further down do not use this fixture.
class ExceptionReportTest : public ::testing::Test {
protected:
    void SetUp() override { InitExceptionTracking(nullptr, 0, false); }
    void TearDown() override { InitExceptionTracking(nullptr, 0, false); }
};

TEST_F(ExceptionReportTest, TranslateExceptionCodeNamesEveryCodeAndUnknown) {
    const struct {
        unsigned code;
        const char* name;
    } cases[] = {
        {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
        {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003, "EXCEPTION_BREAKPOINT"},
        {0x80000004, "EXCEPTION_SINGLE_STEP"},
        {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
        {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
        {0, "Unknown"},
        {0xC0000001, "Unknown"},
        {0xE06D7363, "Unknown"},  // a C++ exception is no processor exception
    };
    for (const auto& c : cases) {
        char name[kExceptionNameSize];
        // Filled with a non-zero byte so that a missing terminator would show up as trailing x
        // characters instead of being hidden by zeros.
        std::memset(name, 'x', sizeof name);
        TranslateExceptionCode(c.code, name);
        EXPECT_STREQ(name, c.name) << std::hex << c.code;
    }
    // Ten bytes hold the nine letters of EXCEPTION and the terminator, so the name is cut to fit
    // and still ends properly.
    char small[10];
    TranslateExceptionCode(EXCEPTION_ACCESS_VIOLATION, small, sizeof small);
    EXPECT_STREQ(small, "EXCEPTION");
}

TEST_F(ExceptionReportTest, ShortReportHasHeaderBlankLineAndStackOnly) {
    FakeStack stack;
    // Five recognisable words at the stack pointer, 0x5150 to 0x5154, which the RSP line has to
    // show in this order.
    for (int k = 0; k < 5; ++k) stack.words[FakeStack::kStackIndex + k] = 0x5150 + k;
    const std::vector<size_t> frames = {2100, 2200};
    stack.Chain(frames, 0);
    SyntheticException e(EXCEPTION_ACCESS_VIOLATION, stack.StackPointer(), stack.AddressOf(frames[0]));
    // These values would give an access line in the full report. The short one must leave it out,
    // and the comparison of the whole text below would catch it.
    e.record.ExceptionInformation[0] = 1;
    e.record.ExceptionInformation[1] = 0x20;

    CrString report;
    DumpException(report, EXCEPTION_ACCESS_VIOLATION, &e.pointers);

    // The image base is 0 because the fixture registered no module. The header and the blank line
    // end in \r\n, while the stack lines end in a bare \r.
    std::string expected =
        "EXCEPTION_ACCESS_VIOLATION(c0000005) Exception Occurred: at address 401000, Image base: 0\r\n\r\n";
    expected += "RSP(*" + Hex16(stack.StackPointer()) + ")->";
    for (int k = 0; k < 5; ++k) expected += " " + Hex16(0x5150 + k);
    expected += "\r" + FrameLine(stack, 0, frames[0]) + "\r" + FrameLine(stack, 1, frames[1]) + "\r";
    EXPECT_EQ(std::string(report.safe_c_str()), expected);
}

TEST_F(ExceptionReportTest, FullReportGoesToStandardErrorOrLogByMode) {
    FakeStack stack;
    SyntheticException e(EXCEPTION_ACCESS_VIOLATION, stack.StackPointer(), 0);
    e.record.ExceptionInformation[0] = 1;
    e.record.ExceptionInformation[1] = 0x20;
    const struct {
        DWORD mode;
        bool shown;
        bool logged;
    } cases[] = {
        {0, false, false},
        {1, true, false},
        {2, false, true},
        {3, true, false},  // shown, and then not logged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ResetExceptionTrackingDefaults(c.mode, false);
        // A marker for the log: if it is still the last message after the report, nothing was
        // logged.
        logger.SetLastErrorMsg("before");
        ::testing::internal::CaptureStderr();
        DumpException(EXCEPTION_ACCESS_VIOLATION, &e.pointers);
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string last = logger.GetLastErrorMsg();

        if (c.shown) {
            // On standard error the report's lines end in \n, while the logged text checked below
            // keeps \r between them.
            std::vector<std::string> lines = SplitOn(err, '\n');
            ASSERT_GE(lines.size(), 11u) << err;
            EXPECT_EQ(lines[0], "Unhandled Exception");
            EXPECT_EQ(lines[1], "EXCEPTION_ACCESS_VIOLATION(c0000005) Exception Occurred: at address 401000, Image base: 0");
            EXPECT_EQ(lines[2], "The program attempted to write to data at 0000000000000020");
            EXPECT_EQ(lines[3], "Registers:");
            EXPECT_EQ(lines[4], "  RAX = 0000000000001111");
            EXPECT_EQ(lines[9], "  RSI = 0000000000006666");
            EXPECT_EQ(lines[10], "  RBP = 0000000000000000");
            EXPECT_EQ(lines[11].rfind("RSP(*" + Hex16(stack.StackPointer()) + ")->", 0), 0u);
        } else {
            EXPECT_EQ(err.find("Unhandled Exception"), std::string::npos);
        }
        if (c.logged) {
            // The logged text is searched, not compared from its start, so whatever the logger
            // puts in front of the report does not matter.
            EXPECT_NE(last.find("EXCEPTION_ACCESS_VIOLATION(c0000005) Exception Occurred"), std::string::npos) << last;
            EXPECT_NE(last.find("\rRegisters:\r  RAX = 0000000000001111\r"), std::string::npos) << last;
        } else {
            EXPECT_EQ(last, "before");
        }
    }
}

TEST_F(ExceptionReportTest, AccessLineFollowsTheFirstParameterAndOnlyForAccessViolations) {
    const struct {
        DWORD code;
        uint64_t kind;
        const char* line;  // null: no access line
    } cases[] = {
        {EXCEPTION_ACCESS_VIOLATION, 0, "The program attempted to read data at 00000000deadbeef"},
        {EXCEPTION_ACCESS_VIOLATION, 1, "The program attempted to write to data at 00000000deadbeef"},
        {EXCEPTION_ACCESS_VIOLATION, 8, "The program attempted to write to data at 00000000deadbeef"},
        {EXCEPTION_IN_PAGE_ERROR, 1, nullptr},
        {EXCEPTION_INT_DIVIDE_BY_ZERO, 0, nullptr},
    };
    // Mode 1 sends the full report to standard error, where it can be captured.
    ResetExceptionTrackingDefaults(1, false);
    FakeStack stack;
    for (const auto& c : cases) {
        SyntheticException e(c.code, stack.StackPointer(), 0);
        // The same kind and address go into the records of the other codes as well, so only the
        // exception code can be what suppresses the line. Kind 8 gets the same wording as kind 1.
        e.record.ExceptionInformation[0] = c.kind;
        e.record.ExceptionInformation[1] = 0xdeadbeef;
        ::testing::internal::CaptureStderr();
        DumpException(c.code, &e.pointers);
        std::vector<std::string> lines = SplitOn(::testing::internal::GetCapturedStderr(), '\n');
        ASSERT_GE(lines.size(), 3u);
        // The access line sits between the header and the registers. Without it the register
        // heading moves up from the fourth line to the third, so lines[2] shows either case.
        if (c.line)
            EXPECT_EQ(lines[2], c.line);
        else
            EXPECT_EQ(lines[2], "Registers:");
    }
}

TEST_F(ExceptionReportTest, FilterReportsOnlyWithAModeAndAlwaysExecutesTheHandler) {
    FakeStack stack;
    SyntheticException e(EXCEPTION_BREAKPOINT, stack.StackPointer(), 0);
    // Mode 0 must print nothing and mode 1 must print the report, but the return value has to be
    // the same for both.
    for (DWORD mode : {0u, 1u}) {
        ResetExceptionTrackingDefaults(mode, false);
        ::testing::internal::CaptureStderr();
        LONG result = Win32ExceptionFilter_LogException(&e.pointers);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, EXCEPTION_EXECUTE_HANDLER);
        EXPECT_EQ(err.find("EXCEPTION_BREAKPOINT(80000003) Exception Occurred") != std::string::npos, mode != 0) << err;
    }
}

TEST_F(ExceptionReportTest, ImageBaseIsRecordedOnlyForAnElfImage) {
    // Readable memory that lacks the ELF signature, so this case is turned down for its content.
    // The address 0x10 further down is turned down because it can't be read at all, and probing it
    // must not fault.
    static const char kNotElf[16] = {'M', 'Z', '\x90', 0};
    const uint64_t ownImage = reinterpret_cast<uint64_t>(CurrentModuleImage());
    ASSERT_NE(ownImage, 0u);
    const struct {
        const char* what;
        HINSTANCE module;
        uint64_t recorded;
    } cases[] = {
        {"the program's image", CurrentModuleImage(), ownImage},
        {"a Windows image header", const_cast<char*>(kNotElf), 0},
        {"no module", nullptr, 0},
        {"an unreadable address", reinterpret_cast<HINSTANCE>(0x10), 0},
    };
    FakeStack stack;
    SyntheticException e(EXCEPTION_ACCESS_VIOLATION, stack.StackPointer(), 0);
    for (const auto& c : cases) {
        InitExceptionTracking(c.module, 0, false);
        CrString report;
        DumpException(report, EXCEPTION_ACCESS_VIOLATION, &e.pointers);
        // The line end is part of the search text, so a longer number that merely begins with the
        // same digits does not match.
        std::string expected = "at address 401000, Image base: " + Hex(c.recorded) + "\r\n";
        EXPECT_NE(std::string(report.safe_c_str()).find(expected), std::string::npos) << c.what;
    }
}

TEST(StructuredExceptionTranslatorTest, SyntheticExceptionIsCaughtAsCvWin32ExceptionWithTheShortReport) {
    InitExceptionTracking(CurrentModuleImage(), 0, false);
    // Has to be in place before the exception is raised, because the installed translator is what
    // turns it into a CvWin32Exception.
    StructuredExceptionTranslator translator;
    std::string message;
    try {
        RaiseStructuredException(EXCEPTION_INT_DIVIDE_BY_ZERO);
        ADD_FAILURE() << "no exception";
    } catch (const CvWin32Exception& e) {
        message = e.GetMessage();
    }
    const std::string head = "EXCEPTION_INT_DIVIDE_BY_ZERO(c0000094) Exception Occurred: at address ";
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with head. The tests below use the same idiom.
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    // The address is where the exception was raised, in this program's image.
    uint64_t address = std::stoull(message.substr(head.size()), nullptr, 16);
    Dl_info info{};
    // dladdr returns 0 on failure, unlike many C calls. On success dli_fbase is the load address
    // of the object that contains the address.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(address), &info), 0);
    EXPECT_EQ(info.dli_fbase, CurrentModuleImage());
    EXPECT_NE(message.find(", Image base: " + Hex(reinterpret_cast<uint64_t>(CurrentModuleImage())) + "\r\n\r\nRSP(*"),
              std::string::npos);
    // The first frame returns to the raising code.
    EXPECT_NE(message.find("\rFrame 0 " + Hex16(address) + " "), std::string::npos) << message;
    EXPECT_EQ(message.find("Registers:"), std::string::npos);
    // No fixture cleans up after this test, so it takes back the module it registered.
    InitExceptionTracking(nullptr, 0, false);
}

TEST(StructuredExceptionTranslatorTest, ScopesRestoreThePreviousTranslatorPerThread) {
    struct Custom {
        static void Translate(unsigned code, EXCEPTION_POINTERS*) { throw std::runtime_error(std::to_string(code)); }
    };
    // Runs on a new thread because the translator is kept per thread: it starts out null there
    // whatever the main thread has set. The join is needed, since destroying a std::thread that is
    // still joinable ends the program.
    std::thread([] {
        EXPECT_EQ(GetStructuredExceptionTranslator(), nullptr);
        // A translator other than null or the class's own, so that the check after the outer scope
        // proves the previous one came back and was not just cleared.
        SetStructuredExceptionTranslator(Custom::Translate);
        {
            StructuredExceptionTranslator outer;
            EXPECT_EQ(GetStructuredExceptionTranslator(), &CvException_trans_func);
            // Started while the outer scope is active on this thread, and still sees null: a new
            // thread does not inherit its creator's translator.
            std::thread([] { EXPECT_EQ(GetStructuredExceptionTranslator(), nullptr); }).join();
            {
                StructuredExceptionTranslator inner;
                EXPECT_EQ(GetStructuredExceptionTranslator(), &CvException_trans_func);
            }
            // The inner scope has ended, but what it restores is the outer scope's translator, so
            // exceptions are still translated.
            EXPECT_EQ(GetStructuredExceptionTranslator(), &CvException_trans_func);
            EXPECT_THROW(RaiseStructuredException(EXCEPTION_ACCESS_VIOLATION), CvWin32Exception);
        }
        EXPECT_EQ(GetStructuredExceptionTranslator(), &Custom::Translate);
        try {
            RaiseStructuredException(EXCEPTION_BREAKPOINT);
        } catch (const std::runtime_error& e) {
            // Custom passes the code on as a decimal number: 0x80000003 arrives as "2147483651".
            EXPECT_STREQ(e.what(), std::to_string(EXCEPTION_BREAKPOINT).c_str());
        }
        SetStructuredExceptionTranslator(nullptr);
    }).join();
}

TEST(UnwindStackTest, FrameWalkIsCutAfterMaxFramesAndStopsOutsideTheWindow) {
    FakeStack stack;
    // One word past the upper bound, the closest aligned address that must be refused.
    const uint64_t outside = stack.WindowHigh() + 8;
    const size_t low = 0, high = 4096;
    const struct {
        const char* what;
        std::vector<size_t> chain;  // frame positions (word indices)
        uint64_t last;              // where the last frame points
        int maxFrames;
        size_t lines;               // frame lines expected
    } cases[] = {
        {"a chain of seven is cut after the fifth", {2100, 2200, 2300, 2400, 2500, 2600, 2700}, 0, 5, 5},
        {"a chain of two ends outside the window", {2100, 2200}, outside, 5, 2},
        {"a first frame outside ends the list at once", {}, outside, 5, 0},
        {"a frame below the window ends it", {2100}, stack.WindowLow() - 8, 5, 1},
        {"both window bounds are included", {2100, high, low}, 0, 5, 3},
        {"no frames asked for", {2100, 2200}, 0, 0, 0},
    };
    for (int k = 0; k < 5; ++k) stack.words[FakeStack::kStackIndex + k] = 0x77770 + k;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stack.Chain(c.chain, c.last);
        // An empty chain has no first frame, so the frame pointer itself takes the outside address
        // and the walk stops before printing any frame.
        uint64_t framePointer = c.chain.empty() ? c.last : stack.AddressOf(c.chain[0]);
        char buffer[kExceptionReportSize];
        int length = 0;
        UnwindStack(stack.StackPointer(), framePointer, c.maxFrames, buffer, length);
        // The length is passed by reference and must match the text, since later output is
        // appended at that position.
        ASSERT_EQ(length, static_cast<int>(std::strlen(buffer)));
        std::vector<std::string> lines = SplitOn(buffer, '\r');
        // One more than the frames, because the RSP line comes first and is there even when no
        // frame is printed.
        ASSERT_EQ(lines.size(), c.lines + 1) << buffer;
        std::string first = "RSP(*" + Hex16(stack.StackPointer()) + ")->";
        for (int k = 0; k < 5; ++k) first += " " + Hex16(0x77770 + k);
        EXPECT_EQ(lines[0], first);
        for (size_t i = 0; i < c.lines; ++i) EXPECT_EQ(lines[i + 1], FrameLine(stack, static_cast<int>(i), c.chain[i]));
        EXPECT_EQ(buffer[length - 1], '\r');
    }
}

TEST(UnwindStackTest, UnreadableStackShowsQuestionMarksAndNeverFaults) {
    char buffer[kExceptionReportSize];
    int length = 0;
    // Both addresses lie in the lowest page, which is normally not mapped. The five stack words
    // are replaced by question marks of the same width, 16 characters, and no frame line follows.
    UnwindStack(0x10, 0x18, 5, buffer, length);
    std::string expected = "RSP(*0000000000000010)->";
    for (int k = 0; k < 5; ++k) expected += " ????????????????";
    EXPECT_EQ(std::string(buffer), expected + "\r");
}

TEST(UnwindStackTest, AppendsAfterWhatIsThereAndCutsAtTheCapacity) {
    FakeStack stack;
    char buffer[64];
    std::strcpy(buffer, "head\r");
    // Must equal the length of the text already there: writing starts at this index and overwrites
    // the old terminator.
    int length = 5;
    UnwindStack(stack.StackPointer(), 0, 5, buffer, length, sizeof buffer);
    // One byte is kept for the terminator. The first 5 characters, "RSP(*", 16 digits and ")->"
    // make 29, and two stack words of 17 characters each bring that to 63, so the other three
    // words are dropped.
    EXPECT_EQ(length, 63);
    EXPECT_EQ(std::strlen(buffer), 63u);
    EXPECT_EQ(std::string(buffer).rfind("head\rRSP(*" + Hex16(stack.StackPointer()) + ")-> ", 0), 0u);
}

TEST(DumpContextTest, WritesTheSevenRegisterLines) {
    CONTEXT context{};
    // Sixteen different digits would reveal a wrong digit order or a lost half, and the all-ones
    // value in Rbp would reveal a register printed as a signed or 32-bit number.
    context.Rax = 0x0123456789abcdef;
    context.Rbx = 2;
    context.Rcx = 3;
    context.Rdx = 4;
    context.Rdi = 5;
    context.Rsi = 6;
    context.Rbp = 0xffffffffffffffff;
    char buffer[kExceptionReportSize];
    int length = 0;
    DumpContext(&context, buffer, length);
    EXPECT_EQ(std::string(buffer),
              "Registers:\r"
              "  RAX = 0123456789abcdef\r"
              "  RBX = 0000000000000002\r"
              "  RCX = 0000000000000003\r"
              "  RDX = 0000000000000004\r"
              "  RDI = 0000000000000005\r"
              "  RSI = 0000000000000006\r"
              "  RBP = ffffffffffffffff\r");
    EXPECT_EQ(length, static_cast<int>(std::strlen(buffer)));
}

TEST(MinidumpTest, BaseNameCutsOnlyALowerCaseExeEnding) {
    // Only one ending is removed, so agent.exe.exe keeps its first .exe. A slash at the end of the
    // directory is not doubled, an empty directory gives a name directly under the root, and a
    // null or empty executable falls back to a fixed name.
    const struct {
        const char* directory;
        const char* executable;
        const char* base;
    } cases[] = {
        {"/dumps", "/opt/vantrel/agent.exe", "/dumps/agent"},
        {"/dumps/", "/opt/vantrel/AGENT.EXE", "/dumps/AGENT.EXE"},
        {"/dumps", "/opt/vantrel/agent.Exe", "/dumps/agent.Exe"},
        {"/dumps", "/opt/vantrel/agent.exe.exe", "/dumps/agent.exe"},
        {"/dumps", "/opt/vantrel/agent", "/dumps/agent"},
        {"/dumps", "", "/dumps/corvane"},
        {"/dumps", nullptr, "/dumps/corvane"},
        {"", "/agent.exe", "/agent"},
    };
    for (const auto& c : cases) {
        char base[MAX_PATH];
        EXPECT_TRUE(Minidump::MakeBaseName(c.directory, c.executable, base, sizeof base));
        EXPECT_STREQ(base, c.base) << c.executable;
    }
    // "/dumps/agent" needs 13 characters with its terminator.
    char small[13];
    EXPECT_FALSE(Minidump::MakeBaseName("/dumps", "/opt/agent", small, 12));
    // A name that does not fit is not shortened, unlike the report texts: the buffer is left
    // empty, so no half a path can be used by mistake.
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(Minidump::MakeBaseName("/dumps", "/opt/agent", small, 13));
    EXPECT_STREQ(small, "/dumps/agent");
}

TEST(MinidumpTest, DumpDirectoryDefaultsToTheSettingThenTheExecutablesDirectory) {
    // On Linux this link names the running executable. The expected names below use its file name
    // unchanged, which holds as long as the test program has no .exe ending to lose.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string programDirectory = std::filesystem::path(program).parent_path().string();
    const std::string programName = std::filesystem::path(program).filename().string();
    {
        ScopedEnv dir("VANTREL_DUMP_DIR", "/var/tmp/dumps");
        EXPECT_EQ(std::string(Minidump(nullptr).GetBaseName()), "/var/tmp/dumps/" + programName);
        EXPECT_EQ(std::string(Minidump(u"").GetBaseName()), "/var/tmp/dumps/" + programName);
        // A directory given by the caller wins over the environment setting, and its backslashes
        // are turned into slashes. The escaped literal stands for \srv\dumps\.
        EXPECT_EQ(std::string(Minidump(u"\\srv\\dumps\\").GetBaseName()), "/srv/dumps/" + programName);
    }
    ScopedEnv keep("VANTREL_DUMP_DIR", "");
    // The last fallback is tested with the variable absent, so it is removed after the ScopedEnv
    // above has set it to an empty value.
    unsetenv("VANTREL_DUMP_DIR");
    EXPECT_EQ(std::string(Minidump(nullptr).GetBaseName()), programDirectory + "/" + programName);
}

TEST(MinidumpTest, DumpReplacesAnOldFileWithMode0600AndHoldsTheReport) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::u16string wideDir = AnsiToUtf16(dir.path());
    // Used only to learn the base name; the dump itself is written by the DumpException call
    // below.
    Minidump names(wideDir.c_str());
    // Old files at the names of the next few seconds, readable by all.
    time_t start = time(nullptr);
    // The file name contains the second in which the dump is written, which can't be known
    // beforehand. Old files for three seconds in a row make sure that one is in the way if the
    // dump comes within that time.
    for (time_t t = start; t < start + 3; ++t) {
        struct tm local;
        localtime_r(&t, &local);
        char stamp[64];
        // localtime_r counts years from 1900 and months from 0, so January has to be printed as
        // 01.
        std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d%02d%02d%02d.dmp", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        const std::string name = std::string(names.GetBaseName()).append(stamp);
        std::ofstream(name) << "old";
        // Set explicitly because the umask limits the mode of a new file. Truncating the old file
        // would keep 0644, so the 0600 found later shows that it was replaced or its mode changed.
        chmod(name.c_str(), 0644);
    }

    ResetExceptionTrackingDefaults(0, true, wideDir.c_str());
    FakeStack stack;
    for (int k = 0; k < 5; ++k) stack.words[FakeStack::kStackIndex + k] = 0x5150 + k;
    SyntheticException e(EXCEPTION_ACCESS_VIOLATION, stack.StackPointer(), 0);
    CrString shortReport;
    DumpException(shortReport, EXCEPTION_ACCESS_VIOLATION, &e.pointers);
    // Switched off before the first assertion, so a failing check can't leave dumps on for the
    // tests that follow, which would use up further attempts.
    ResetExceptionTrackingDefaults(0, false);

    const std::string report = shortReport.safe_c_str();
    const std::string marker = "Dump file created: ";
    size_t at = report.find("\r\n" + marker);
    ASSERT_NE(at, std::string::npos) << report;
    // The position at is that of the line break before the marker. The path starts after those 2
    // characters and the marker's 19, and runs to the next line break.
    const std::string file = report.substr(at + 2 + marker.size(), report.find("\r\n", at + 2) - at - 2 - marker.size());
    // The blank line and the stack follow the dump line directly, so both searches must find the
    // same position.
    EXPECT_EQ(report.find("\r\n\r\nRSP(*", at), report.find("\r\n", at + 2));

    // base + ".YYYYMMDDhhmmss.dmp"
    const std::string base = names.GetBaseName();
    ASSERT_EQ(file.rfind(base + ".", 0), 0u) << file;
    ASSERT_EQ(file.size(), base.size() + 1 + 14 + 4);
    EXPECT_EQ(file.substr(file.size() - 4), ".dmp");
    EXPECT_EQ(ModeOf(file), 0600u);

    const std::string dump = ReadWholeFile(file);
    ASSERT_GE(dump.size(), sizeof(CrashDump::Header));
    CrashDump::Header header;
    // Copied out rather than cast, because the bytes in a string need not be aligned for the
    // structure.
    std::memcpy(&header, dump.data(), sizeof header);
    EXPECT_EQ(std::memcmp(header.magic, CrashDump::kMagic, sizeof header.magic), 0);
    EXPECT_EQ(header.exceptionCode, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(header.exceptionAddress, 0x401000u);
    EXPECT_EQ(header.processId, static_cast<uint32_t>(getpid()));

    // Walk the sections: they fill the file exactly.
    std::string reportSection, mapSection, stackSection;
    uint64_t stackAddress = 0;
    // The walk starts where the header says it ends, not at sizeof header. Each section is a small
    // header followed by size bytes of data, and kinds not looked at here are skipped but still
    // counted.
    size_t offset = header.headerSize;
    uint32_t sections = 0;
    while (offset + sizeof(CrashDump::SectionHeader) <= dump.size()) {
        CrashDump::SectionHeader section;
        std::memcpy(&section, dump.data() + offset, sizeof section);
        offset += sizeof section;
        // Checked before the data is taken: substr would silently return less when the size runs
        // past the end of the file.
        ASSERT_LE(offset + section.size, dump.size());
        std::string data = dump.substr(offset, section.size);
        if (section.kind == CrashDump::kSectionReport) reportSection = data;
        if (section.kind == CrashDump::kSectionMemoryMap) mapSection = data;
        if (section.kind == CrashDump::kSectionStack) {
            stackSection = data;
            stackAddress = section.address;
        }
        offset += section.size;
        ++sections;
    }
    // Equal only if no bytes are left over after the last complete section.
    EXPECT_EQ(offset, dump.size());
    EXPECT_EQ(sections, header.sectionCount);
    EXPECT_EQ(reportSection.rfind("EXCEPTION_ACCESS_VIOLATION(c0000005) Exception Occurred: at address 401000", 0), 0u);
    // The report inside the dump already names the dump file, and like the logged text it
    // separates lines with \r and includes the registers.
    EXPECT_NE(reportSection.find("\rDump file created: " + file + "\r"), std::string::npos);
    EXPECT_NE(reportSection.find("\rRegisters:\r  RAX = 0000000000001111\r"), std::string::npos);
    // The label Linux gives to the main thread's stack in a process's memory map.
    EXPECT_NE(mapSection.find("[stack]"), std::string::npos);
    // The section begins a fixed distance below the stack pointer, so the word at the stack
    // pointer lies kStackBytesBelow bytes into the data. That word is 0x5150, the first one set
    // above.
    ASSERT_EQ(stackAddress, stack.StackPointer() - CrashDump::kStackBytesBelow);
    ASSERT_GE(stackSection.size(), CrashDump::kStackBytesBelow + 8);
    uint64_t firstWord;
    std::memcpy(&firstWord, stackSection.data() + CrashDump::kStackBytesBelow, sizeof firstWord);
    EXPECT_EQ(firstWord, 0x5150u);
}

TEST(MinidumpTest, FailedDumpLeavesNoDumpLineInTheReport) {
    TempDir dir;
    // The directory does not exist, so the file can't be created. The report must still be
    // complete: header, blank line and stack, with no dump line between them.
    const std::u16string missing = AnsiToUtf16(dir / "missing");
    ResetExceptionTrackingDefaults(0, true, missing.c_str());
    FakeStack stack;
    SyntheticException e(EXCEPTION_ACCESS_VIOLATION, stack.StackPointer(), 0);
    CrString report;
    DumpException(report, EXCEPTION_ACCESS_VIOLATION, &e.pointers);
    ResetExceptionTrackingDefaults(0, false);
    EXPECT_EQ(std::string(report.safe_c_str()).find("Dump file created"), std::string::npos);
    EXPECT_NE(std::string(report.safe_c_str()).find("Image base: 0\r\n\r\nRSP(*"), std::string::npos);
}

// Real processor faults in the helper program: the process ends with the
// signal, the full report is on standard error and a dump in the directory.
TEST(FaultHandlerTest, FaultsAreReportedAndDumpedAndEndTheProcessWithTheSignal) {
    // The two overflow cases end with SIGSEGV like a plain bad access, yet must be reported under
    // their own name and without an access line.
    const struct {
        const char* mode;
        int signal;
        const char* header;
        const char* accessLine;  // null: none expected
    } cases[] = {
        {"segv", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION(c0000005)", "The program attempted to write to data at 0000000000000000"},
        {"read", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION(c0000005)", "The program attempted to read data at 0000000000000010"},
        {"fpe", SIGFPE, "EXCEPTION_INT_DIVIDE_BY_ZERO(c0000094)", nullptr},
        {"ill", SIGILL, "EXCEPTION_ILLEGAL_INSTRUCTION(c000001d)", nullptr},
        {"bus", SIGBUS, "EXCEPTION_IN_PAGE_ERROR(c0000006)", nullptr},
        {"overflow", SIGSEGV, "EXCEPTION_STACK_OVERFLOW(c00000fd)", nullptr},
        {"thread-overflow", SIGSEGV, "EXCEPTION_STACK_OVERFLOW(c00000fd)", nullptr},
        {"unhandled", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION(c0000005)", "The program attempted to write to data at 0000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // New directories for each case, so the single dump counted below can only come from this
        // run.
        TempDir dir;
        TempDir scratch;
        HelperRun run = RunHelper(kHelper, {c.mode, dir.path()}, scratch.path());
        ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << "\n" << run.err;
        EXPECT_EQ(WTERMSIG(run.status), c.signal);

        std::vector<std::string> dumps = DumpFilesIn(dir.path());
        ASSERT_EQ(dumps.size(), 1u) << run.err;
        EXPECT_EQ(ModeOf(dumps[0]), 0600u);
        EXPECT_EQ(ReadWholeFile(dumps[0]).substr(0, 8), std::string(CrashDump::kMagic, 8));

        std::vector<std::string> lines = SplitOn(run.err, '\n');
        ASSERT_GE(lines.size(), 4u) << run.err;
        EXPECT_EQ(lines[0], "Unhandled Exception");
        EXPECT_EQ(lines[1].rfind(std::string(c.header) + " Exception Occurred: at address ", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2], "Dump file created: " + dumps[0]);
        size_t registers = 3;
        if (c.accessLine) {
            EXPECT_EQ(lines[3], c.accessLine);
            registers = 4;
        }
        ASSERT_GT(lines.size(), registers + 8);
        EXPECT_EQ(lines[registers], "Registers:");
        EXPECT_EQ(lines[registers + 8].rfind("RSP(*", 0), 0u);
        // The fault ends the process with its signal, and on the way there it must not be reported
        // a second time.
        EXPECT_EQ(CountOf(run.err, "Exception Occurred"), 1u);
    }
}

TEST(FaultHandlerTest, TransFuncReportsOnceAndTheExceptionGoesOnToEndTheProcess) {
    TempDir dir;
    TempDir scratch;
    HelperRun run = RunHelper(kHelper, {"transfunc", dir.path()}, scratch.path());
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    // Counted rather than searched for, because the exception passes on after the first report and
    // could otherwise be reported again on its way to ending the process.
    EXPECT_EQ(CountOf(run.err, "Unhandled Exception\n"), 1u) << run.err;
    EXPECT_EQ(CountOf(run.err, "EXCEPTION_ACCESS_VIOLATION(c0000005) Exception Occurred"), 1u);
    EXPECT_EQ(DumpFilesIn(dir.path()).size(), 1u);
}

TEST(FaultHandlerTest, ThirdDumpIsWrittenAndTheFourthAttemptExitsWith101) {
    TempDir dir;
    TempDir scratch;
    HelperRun run = RunHelper(kHelper, {"fourdumps", dir.path()}, scratch.path());
    // A normal exit with a code, not a death by signal as in the other helper tests.
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 101);
    // Three exceptions were caught as CvWin32Exception, each with its dump.
    EXPECT_NE(run.out.find("caught 2\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("caught 3"), std::string::npos);
    EXPECT_EQ(CountOf(run.out, "Dump file created: "), 3u);
    std::vector<std::string> dumps = DumpFilesIn(dir.path());
    ASSERT_EQ(dumps.size(), 3u);
    for (const std::string& dump : dumps) {
        EXPECT_EQ(ModeOf(dump), 0600u);
        // Ties each file in the directory to a report that names it, so the three reports must
        // name three different files.
        EXPECT_NE(run.out.find("Dump file created: " + dump + "\r\n"), std::string::npos) << dump;
    }
}

TEST(FaultHandlerTest, DumpNameKeepsAnUpperCaseExeEnding) {
    const struct {
        const char* programName;
        const char* dumpPrefix;
    } cases[] = {
        {"Fault.EXE", "Fault.EXE."},
        {"fault.exe", "fault."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.programName);
        TempDir dir;
        TempDir scratch;
        const std::string program = scratch / c.programName;
        // The dump is named after the running executable, so the helper has to run under the name
        // being tested. A copy in scratch leaves the built program alone.
        std::filesystem::copy_file(kHelper, program);
        HelperRun run = RunHelper(program, {"segv", dir.path()}, scratch.path());
        ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
        std::vector<std::string> dumps = DumpFilesIn(dir.path());
        ASSERT_EQ(dumps.size(), 1u);
        const std::string name = std::filesystem::path(dumps[0]).filename().string();
        EXPECT_EQ(name.rfind(c.dumpPrefix, 0), 0u) << name;
        // The prefix alone is not enough, since "fault.exe." also begins with "fault.". The length
        // settles it: 6 + 14 + 4 = 24 characters leave no room for an uncut ending.
        EXPECT_EQ(name.size(), std::strlen(c.dumpPrefix) + 14 + 4) << name;
    }
}

}  // namespace
