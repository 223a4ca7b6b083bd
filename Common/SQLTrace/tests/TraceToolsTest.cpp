/*
 * Runs the command line tools trcgen and trcdump as child processes and checks their exit codes
 * and printed text. trcgen turns a text description into a trace file and trcdump prints such a
 * file, so the first test compares a description with its dump after a full round trip. The others
 * cover bad input, where both tools exit with 2, and dumps of real server files. RunTool starts
 * the tools, Bin finds them under the build's VANTREL_BIN_DIR, and each test keeps its files in
 * its own TempDir.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "TestSupport.h"

namespace {

// An exitCode of -1 means that the command could not be started through popen or did not exit
// normally, for example because a signal ended it. Both output streams are in out.
struct ToolRun {
    int exitCode;
    std::string out;
};

ToolRun RunTool(const std::string& command) {
    ToolRun run{-1, ""};
    // The redirection sends stderr into the same pipe, since popen passes on only stdout. Error
    // messages can then be checked in out and shown when an assertion fails.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
    // The output is read to its end first, because pclose waits for the child and a child with
    // more to write than the pipe holds would otherwise be cut off or block.
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Bin(const char* tool) { return std::string(VANTREL_BIN_DIR) + "/" + tool; }

void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // ASSERT_NE returns from the function it stands in, which is why this one has to return void.
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

TEST(TraceToolsTest, GenerateThenDumpRoundTrips) {
    TempDir dir;
    // The values are picked for their limits: 200 and 9000 characters exceed the fields and come
    // back as 128 and 8191, and TransactionID 4294967301 is 2^32 + 5, which does not fit in 32
    // bits. The event of SPID 52 sits between the other two, so a repeat taken from the preceding
    // event would print "other".
    std::string description =
        "# two statements of SPID 51; the second repeats the first one's names\n"
        "event 41\n"
        "  SPID 51\n"
        "  StartTime 2002-05-01 10:20:30.456\n"
        "  DatabaseID 5\n"
        "  fill ApplicationName 200 a\n"
        "  DatabaseName pubs\n"
        "  fill TextData 9000 x\n"
        "end\n"
        "event 52\n"
        "  SPID 52\n"
        "  ApplicationName other\n"
        "end\n"
        "event 41\n"
        "  SPID 51\n"
        "  repeat ApplicationName DatabaseName DatabaseID\n"
        "  TextData select 2\\r\\n-- done\\\\\n"
        "  TransactionID 4294967301\n"
        "  bytes LoginSID 0105ff\n"
        "end\n"
        "stop\n";
    WriteFile(dir / "t.txt", description);
    ToolRun gen = RunTool(Bin("trcgen") + " " + (dir / "t.txt") + " " + (dir / "t.trc"));
    ASSERT_EQ(gen.exitCode, 0) << gen.out;
    ToolRun dump = RunTool(Bin("trcdump") + " " + (dir / "t.trc"));
    ASSERT_EQ(dump.exitCode, 0) << dump.out;
    // Columns are printed in a fixed order, not the one they were written in: event 1 is described
    // with SPID first but dumped with TextData first. Event 3 has no StartTime line because its
    // repeat list does not name that column.
    std::string expected = "event 1 class 41\n"
                           "  TextData " + std::string(8191, 'x') + "\n"
                           "  DatabaseID 5\n"
                           "  ApplicationName " + std::string(128, 'a') + "\n"
                           "  SPID 51\n"
                           "  StartTime 2002-05-01 10:20:30.456\n"
                           "  DatabaseName pubs\n"
                           "event 2 class 52\n"
                           "  ApplicationName other\n"
                           "  SPID 52\n"
                           "event 3 class 41\n"
                           "  TextData select 2\\r\\n-- done\\\\\n"
                           "  DatabaseID 5\n"
                           "  TransactionID 4294967301\n"
                           "  ApplicationName " + std::string(128, 'a') + "\n"
                           "  SPID 51\n"
                           "  DatabaseName pubs\n"
                           "  LoginSID 0x0105ff\n"
                           "end stopped after 3 events\n";
    EXPECT_EQ(dump.out, expected);

    // The later layout from the same description reads the same.
    gen = RunTool(Bin("trcgen") + " --later " + (dir / "t.txt") + " " + (dir / "l.trc"));
    ASSERT_EQ(gen.exitCode, 0) << gen.out;
    dump = RunTool(Bin("trcdump") + " " + (dir / "l.trc"));
    // Only the header line in front differs from the first dump, so the same expected text serves
    // both layouts.
    EXPECT_EQ(dump.out, "header later server 13 build 4001, stream at 656\n" + expected);
}

TEST(TraceToolsTest, BadInputIsReported) {
    TempDir dir;
    WriteFile(dir / "bad.txt", "event 10\n  NoSuchColumn 5\n");
    // The description's errors are reported with the line number, here 2 for the column line after
    // the event line.
    ToolRun gen = RunTool(Bin("trcgen") + " " + (dir / "bad.txt") + " " + (dir / "t.trc"));
    EXPECT_EQ(gen.exitCode, 2);
    EXPECT_NE(gen.out.find("line 2: unknown statement or column 'NoSuchColumn'"), std::string::npos) << gen.out;

    WriteFile(dir / "spid.txt", "event 10\n  SPID 5x\n");
    gen = RunTool(Bin("trcgen") + " " + (dir / "spid.txt") + " " + (dir / "t.trc"));
    EXPECT_EQ(gen.exitCode, 2);

    // An event whose repeat list has no earlier event of its SPID.
    WriteFile(dir / "rep.txt", "event 10\n  SPID 5\n  repeat ApplicationName\nend\n");
    // trcgen accepts this description and writes the file; the broken repeat rule only comes out
    // when trcdump reads it. That is why the first exit code must be 0 and the second 2.
    gen = RunTool(Bin("trcgen") + " " + (dir / "rep.txt") + " " + (dir / "t.trc"));
    ASSERT_EQ(gen.exitCode, 0) << gen.out;
    ToolRun dump = RunTool(Bin("trcdump") + " " + (dir / "t.trc"));
    EXPECT_EQ(dump.exitCode, 2);
    EXPECT_NE(dump.out.find("Error:  Unable to parse trace file.  The format of the trace file is incorrect or "
                            "unexpected.\nA trace record indicates repeated columns, but there was no previous event "
                            "on the same SPID."),
              std::string::npos)
        << dump.out;
}

TEST(TraceToolsTest, DumpsTheRealFiles) {
    std::string real = VANTREL_FIXTURES_DIR;
    ToolRun dump = RunTool(Bin("trcdump") + " " + real + "/log_2.trc");
    ASSERT_EQ(dump.exitCode, 0) << dump.out;
    // The file holds a single event, so the whole output is compared. Stream offset 656 is the
    // 0x290 that the reader's own test expects for this file.
    EXPECT_EQ(dump.out,
              "header later server 13 build 4001, stream at 656\n"
              "event 1 class 18\n"
              "  SQLSecurityLoginName sa\n"
              "  SPID 4\n"
              "  StartTime 2018-02-04 20:58:54.910\n"
              "  EventSubClass 2\n"
              "  Success 1\n"
              "  LoginSID 0x01\n"
              "end full after 1 events\n");

    dump = RunTool(Bin("trcdump") + " " + real + "/log.trc");
    ASSERT_EQ(dump.exitCode, 0) << dump.out;
    // The second event repeats the login of SPID 4's first: the file holds
    // it only once.
    EXPECT_NE(dump.out.find("event 2 class 164\n"
                            "  DatabaseID 4\n"
                            "  TransactionID 511\n"
                            "  SQLSecurityLoginName sa\n"
                            "  SPID 4\n"
                            "  StartTime 2018-02-04 20:17:23.393\n"),
              std::string::npos)
        << dump.out;
    // The dump doubles a backslash, and the literal doubles it once more, so four here stand for
    // one in the login name.
    EXPECT_NE(dump.out.find("  SQLSecurityLoginName DESKTOP-ONM6Q27\\\\cbm\n  SPID 51\n"), std::string::npos);
    // The count agrees with the 38 events that PkgTraceFileReader gives for this file.
    EXPECT_NE(dump.out.rfind("end stopped after 38 events\n"), std::string::npos);
}

}  // namespace
