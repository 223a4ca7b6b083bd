#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CErrorMsg.h"
#include "CKtLog.h"
#include "EmplacerTestSupport.h"

using namespace EmplacerTest;

namespace {

// The numbers of the lines of a log, in order.
std::vector<std::string> Numbers(const std::string& text) {
    std::vector<std::string> numbers;
    std::regex number("\\(#\\)([0-9]+)\t");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
        numbers.push_back((*it)[1]);
    return numbers;
}

TEST(DeploymentLogTest, TextWithoutLineEndJoinsTheNextEntryOnOneLine) {
    Machines machines;
    CKtLog log;
    CErrorMsg recorder(log);
    log.WriteText("abc");
    recorder.RecordMessage(2, SeverityError, "Unable to find source file to install: \"%s\".", "x.dll");
    std::string text = ReadFile(CKtLog::DefaultPath());
    std::string pid = std::to_string(getpid());
    std::regex shape("\\(#\\)0\t\\(#PID\\)" + pid + "\t[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tabc"
                     "\\(#\\)1\t" + pid + "\t[0-9/]{8} [0-9:]{8}\t\\[ERROR\\]   - Unable to find source file to "
                     "install: \"x.dll\".\r\nThe system cannot find the file specified.\r\n");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    // Every line feed reaches the file as CR LF, and none twice.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << i;
        }
    EXPECT_EQ(text.find("\r\r"), std::string::npos);
}

TEST(DeploymentLogTest, SamePathInOtherCaseKeepsTheNumberingNewPathRestarts) {
    Machines machines;
    CKtLog log;
    std::string first = machines.Base() + "/Deploy.log";
    log.SetFile(first.c_str());
    log.WriteText("one\n");
    log.WriteText("two\n");
    std::string upper = machines.Base() + "/DEPLOY.LOG";
    log.SetFile(upper.c_str());
    log.WriteText("three\n");
    EXPECT_EQ(Numbers(ReadFile(first)), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_FALSE(Exists(upper));

    std::string second = machines.Base() + "/second.log";
    log.SetFile(second.c_str());
    log.WriteText("four\n");
    EXPECT_EQ(Numbers(ReadFile(second)), (std::vector<std::string>{"0"}));

    // Opening a file again appends; the numbering starts at 0 again.
    log.SetFile(first.c_str());
    log.WriteText("five\n");
    EXPECT_EQ(Numbers(ReadFile(first)), (std::vector<std::string>{"0", "1", "2", "0"}));

    // Back to the default file, numbered from 0.
    log.WriteText("six\n");
    log.SetFile(nullptr);
    log.WriteText("default\n");
    std::string text = ReadFile(CKtLog::DefaultPath());
    EXPECT_EQ(Numbers(text), (std::vector<std::string>{"0"}));
    EXPECT_NE(text.find("default\r\n"), std::string::npos);
}

TEST(DeploymentLogTest, PrintfAddsALineEndAndCutsAt259) {
    Machines machines;
    CKtLog log;
    log.Printf("[KtCreateDir] %s", "C:\\x");
    log.Printf("[SetupInstallSlave]Server: %s, InstallDir: %s\n", "A", "B");
    log.Printf("%s", std::string(400, 'q').c_str());
    std::string text = ReadFile(CKtLog::DefaultPath());
    EXPECT_NE(text.find("\t[KtCreateDir] C:\\x\r\n(#)1"), std::string::npos) << text;
    EXPECT_NE(text.find("\t[SetupInstallSlave]Server: A, InstallDir: B\r\n(#)2"), std::string::npos);
    EXPECT_NE(text.find("\t" + std::string(259, 'q') + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(260, 'q')), std::string::npos);
}

TEST(DeploymentLogTest, DrivePathsMapIntoTheMachine) {
    Machines machines;
    mkdir((machines.Root() + "/drives").c_str(), 0700);
    mkdir((machines.Root() + "/drives/C").c_str(), 0700);
    mkdir((machines.Root() + "/drives/C/Logs").c_str(), 0700);
    CKtLog log;
    log.SetFile("c:\\logs\\CvDeploy.log");
    log.WriteText("mapped\n");
    EXPECT_NE(ReadFile(machines.Root() + "/drives/C/Logs/CvDeploy.log").find("mapped"), std::string::npos);
}

// The default log lives in a directory of the application's own, with
// owner-only rights, whatever rights it had.
TEST(DeploymentLogTest, DefaultLogDirectoryIsOwnerOnly) {
    Machines machines;
    {
        CKtLog log;
        log.WriteText("x\n");
    }
    struct stat st;
    ASSERT_EQ(stat(CKtLog::DefaultDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(CKtLog::DefaultPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(chmod(CKtLog::DefaultDirectory().c_str(), 0777), 0);
    CKtLog again;
    EXPECT_TRUE(again.IsEnabled());
    ASSERT_EQ(stat(CKtLog::DefaultDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A link planted where the log goes is not followed, and what it points to
// stays as it was; so does a FIFO, which does not hold the open.
TEST(DeploymentLogTest, PlantedLinksAndFifosAreRefused) {
    Machines machines;
    std::string victim = machines.Base() + "/victim";
    std::ofstream(victim) << "precious";
    std::string link = machines.Base() + "/link.log";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    std::string fifo = machines.Base() + "/fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        // The default log itself replaced by a link.
        mkdir(CKtLog::DefaultDirectory().c_str(), 0700);
        ASSERT_EQ(symlink(victim.c_str(), CKtLog::DefaultPath().c_str()), 0);
    }
    CKtLog log;
    EXPECT_FALSE(log.IsEnabled());
    log.WriteText("default\n");
    log.SetFile(link.c_str());
    EXPECT_FALSE(log.IsEnabled());
    log.WriteText("through the link\n");
    log.SetFile(fifo.c_str());
    EXPECT_FALSE(log.IsEnabled());
    EXPECT_EQ(ReadFile(victim), "precious");

    // A later switch to a sound file works again.
    std::string good = machines.Base() + "/good.log";
    log.SetFile(good.c_str());
    EXPECT_TRUE(log.IsEnabled());
}

TEST(DeploymentLogTest, FilesOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    Machines machines;
    std::string foreign = machines.Base() + "/foreign.log";
    std::ofstream(foreign) << "theirs\n";
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    CKtLog log;
    log.SetFile(foreign.c_str());
    EXPECT_FALSE(log.IsEnabled());
    log.WriteText("mine\n");
    EXPECT_EQ(ReadFile(foreign), "theirs\n");

    // The default directory taken by another user is refused too.
    std::string dir = CKtLog::DefaultDirectory();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    CKtLog other;
    EXPECT_FALSE(other.IsEnabled());
    EXPECT_FALSE(Exists(CKtLog::DefaultPath()));
}

TEST(DeploymentLogTest, ClosedLogSendsLinesToTheDebuggerOutput) {
    Machines machines;
    std::string debug = machines.Base() + "/debug.txt";
    ScopedEnv output("VANTREL_DEBUG_OUTPUT", debug);
    CKtLog log;
    log.SetFile((machines.Base() + "/missing/dir/x.log").c_str());
    EXPECT_FALSE(log.IsEnabled());
    log.WriteText("lost line");
    std::string text = ReadFile(debug);
    EXPECT_NE(text.find("File could not be opened. The system cannot find the path specified."), std::string::npos)
        << text;
    EXPECT_NE(text.find("\tlost line"), std::string::npos) << text;
}

}  // namespace
