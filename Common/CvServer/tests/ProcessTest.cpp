/*
 * Runs real programs to check how a child process is started, fed through pipes, waited for and
 * ended. The process tests fill a ProcessOptions, pass it to Start and then look at what the
 * Process object reports. The text of the command line is checked apart from this, without
 * starting a process.
 */
#include <gtest/gtest.h>

#include "CvException.h"
#include "Process.h"
#include "RPCMessage.h"

using namespace Corv;

namespace {

// A space, a tab or a quote makes a part quoted, and inner quotes are doubled. An empty argument
// adds just its separating space, so the fifth line ends in a blank.
TEST(CreateCommandLine, QuotingTable) {
    struct Case {
        std::u16string program;
        std::vector<std::u16string> args;
        std::u16string line;
    };
    const Case cases[] = {
        {u"C:\\bin\\CvS2.exe", {}, u"C:\\bin\\CvS2.exe"},
        {u"C:\\Program Files\\x\\CvS2.exe", {}, u"\"C:\\Program Files\\x\\CvS2.exe\""},
        {u"p", {u"a b"}, u"p \"a b\""},
        {u"p", {u"say \"hi\""}, u"p \"say \"\"hi\"\"\""},
        {u"p", {u"-x=1,2;3", u""}, u"p -x=1,2;3 "},
        {u"p", {u"tab\there"}, u"p \"tab\there\""},
    };
    for (const Case& c : cases) EXPECT_EQ(CreateCommandLine(c.program, c.args), c.line);
}

TEST(Process, MissingProgramNamesItInTheError) {
    Process p;
    ProcessOptions o;
    o.program = Path(u"/nonexistent/dir/CvS2.exe");
    o.arguments = {u"a b"};
    o.flags = PROCESS_STDIN_PIPE | PROCESS_STDOUT_PIPE;
    try {
        p.Start(o);
        ADD_FAILURE() << "started";
    } catch (const Win32::Exception& e) {
        // 2 is ENOENT, and ERROR_FILE_NOT_FOUND as well.
        EXPECT_EQ(e.GetCode(), 2u);
        EXPECT_EQ(std::string(e.GetMessage())
                      .rfind("Unable to start process \"/nonexistent/dir/CvS2.exe\" with command line "
                             "(/nonexistent/dir/CvS2.exe \"a b\"): ",
                             0),
                  0u)
            << e.GetMessage();
    }
    EXPECT_EQ(p.Handle(), -1);
}

TEST(Process, PipesCarryDataAndTheExitCodeIsKept) {
    Process p;
    ProcessOptions o;
    o.program = Path(u"/bin/sh");
    o.arguments = {u"-c", u"cat; exit 7"};
    o.flags = PROCESS_STDIN_PIPE | PROCESS_STDOUT_PIPE;
    p.Start(o);
    RPCMessage m;
    m.addUInt32(42);
    m.writeToHandle(p.GetStdinHandle());
    RPCMessage back;
    back.readFromHandle(p.GetStdoutHandle());
    EXPECT_EQ(back.scanUInt32(), 42u);
    // cat ends when its input closes, so the pipes must be closed before the unlimited wait, or
    // both sides would wait forever.
    p.ClosePipes();
    EXPECT_TRUE(p.Wait(-1));
    EXPECT_EQ(p.GetExitCode(), 7u);
    p.Close();
    EXPECT_EQ(p.Pid(), -1);
}

TEST(Process, TerminateEndsAndReapsTheProcess) {
    Process p;
    ProcessOptions o;
    o.program = Path(u"/bin/sleep");
    o.arguments = {u"600"};
    o.flags = PROCESS_STDIN_NONE | PROCESS_STDOUT_NONE;
    p.Start(o);
    int pid = p.Pid();
    // A zero timeout polls; the process is still running, so it has no exit code yet.
    EXPECT_FALSE(p.Wait(0));
    EXPECT_THROW(p.GetExitCode(), Win32::Exception);
    p.Terminate();
    // SIGKILL is signal 9, reported the shell's way as 128 + 9 = 137.
    EXPECT_EQ(p.GetExitCode(), 128u + 9u);
    EXPECT_NE(kill(pid, 0), 0);  // reaped: not even a zombie is left
}

TEST(Process, InvalidHandleFlagsAreProgrammingErrors) {
    Process p;
    ProcessOptions o;
    o.program = Path(u"/bin/true");
    o.flags = 3;
    EXPECT_THROW(p.Start(o), CvAssertException);
    o.flags = 0x30;
    EXPECT_THROW(p.Start(o), CvAssertException);
}

}  // namespace
