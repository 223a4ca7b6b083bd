// Running outside programs: exit codes and output turned into the texts the
// callers show, a program that fills the pipe, and one that cannot start.
#include <gtest/gtest.h>

#include "CvException.h"
#include "RunProcess.h"

namespace {

struct Outcome {
    bool threw = false;
    bool win32 = false;
    std::string message;
    std::string output;
};

Outcome RunProgram(const std::u16string& program, const std::vector<std::u16string>& arguments) {
    Outcome o;
    try {
        CvS2::RunProcess(program, arguments, u"", u"package the trace file", o.output);
    } catch (const CvWin32Exception& e) {
        o.threw = o.win32 = true;
        o.message = e.GetMessage();
    } catch (const CvAppException& e) {
        o.threw = true;
        o.message = e.GetMessage();
    }
    return o;
}

TEST(RunProcessTest, ExitCodesAndOutputBecomeTheCallersTexts) {
    struct Case {
        const char* what;
        const char16_t* script;
        bool threw;
        std::string message;
        std::string output;
    };
    const Case cases[] = {
        {"one line then exit 1", u"echo '  Error: no such file  '; exit 1", true,
         "An error occurred while trying to package the trace file.  The \"sh\" process generated the following error "
         "message:\n\nError: no such file\n(exit code 1)",
         "  Error: no such file  \n"},
        {"silent exit 2", u"exit 2", true,
         "An error occurred while trying to package the trace file.  The \"sh\" process returned exit code 0x0002.", ""},
        {"warnings and exit 0", u"echo warning >&2; echo done", false, "", "warning\ndone\n"},
        {"an argument is one argument", u"printf '%s|' \"$0\"", false, "", "a b \"c\" -x|"},
    };
    for (const Case& c : cases) {
        std::vector<std::u16string> args = {u"-c", c.script};
        if (std::u16string(c.script).find(u"$0") != std::u16string::npos) args.push_back(u"a b \"c\" -x");
        Outcome o = RunProgram(u"/bin/sh", args);
        EXPECT_EQ(o.threw, c.threw) << c.what;
        EXPECT_FALSE(o.win32) << c.what;
        EXPECT_EQ(o.message, c.message) << c.what;
        EXPECT_EQ(o.output, c.output) << c.what;
    }
}

TEST(RunProcessTest, ProgramThatFillsThePipeIsReadWhileItRuns) {
    // 1 MB, far more than a pipe holds, then a clean end.
    Outcome o = RunProgram(u"/bin/sh", {u"-c", u"head -c 1048576 /dev/zero; exit 0"});
    EXPECT_FALSE(o.threw) << o.message;
    EXPECT_EQ(o.output.size(), 1048576u);
}

TEST(RunProcessTest, MissingProgramIsASystemFailureNamingThePurpose) {
    Outcome o = RunProgram(u"/nonexistent/CvPkgTrace", {u"-f", u"x.trc"});
    EXPECT_TRUE(o.win32);
    EXPECT_EQ(o.message.rfind("An error occurred while trying to package the trace file.  The program \"CvPkgTrace\" "
                              "could not be started:  ",
                              0),
              0u)
        << o.message;
}

}  // namespace
