/*
 * Exercises the e-mail alert path at two levels: the notifier, which holds the mail settings and
 * fills in a default subject and recipient, and the plain send function, which runs an external
 * mailer program on one message. A shared fixture gives each test a log file, a temporary
 * directory and a fixed computer name, and the tests judge the outcome from what is left there.
 * Shell scripts stand in for the mailer where its arguments, exit code or hanging matter, while a
 * local SMTP sink receives what the real mailer delivers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Email.h"
#include "Logger.h"
#include "SmtpSink.h"
#include "TestSupport.h"

namespace {

// The %s takes the name of the sending computer, so with the fixture's COLLECTOR7 the default
// subject ends in ", COLLECTOR7".
const char kSubjectFormat[] = "Vantrel Collection Agent Failure, %s";

// Every test logs to its own file, keeps its body files in its own
// temporary directory and names its own computer.
class EmailTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        // TMPDIR already names this directory, because the members are constructed before SetUp
        // runs. It has to exist before the first send puts a body file under it.
        std::filesystem::create_directory(dir / "tmp");
        // The logger is shared by the whole test program, so whatever an earlier test left open is
        // closed before this test's file is opened.
        logger.Close();
        logger.SetDebugOutputThreshold(LogOff);
        ASSERT_TRUE(logger.OpenLogFile((dir / "test.log").c_str(), LogDebugInfo));
    }
    void TearDown() override {
        logger.Close();
        logger.SetDebugOutputThreshold(LogDebugInfo);
    }
    // Reads the file from its start each time, so the text includes the entries of earlier sends
    // in the same test. A search proves something about the latest send only if its text could not
    // have been logged before.
    std::string Log() { return ReadWholeFile(dir / "test.log"); }
    // A mailer of the test's own: a script run from its argument vector.
    std::string Mailer(const std::string& name, const std::string& script) {
        std::string path = dir / name;
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before anything tries to run it.
        std::ofstream(path) << "#!/bin/sh\n" << script;
        chmod(path.c_str(), 0700);
        return path;
    }
    // A mailer that writes each argument on a line, then the mode of the
    // body file and of its directory, and exits with 0.
    std::string RecordingMailer() {
        // The first redirection truncates "args" and the second appends, so the file describes the
        // latest run only. Its mere existence shows that the mailer was started, which other tests
        // rely on. The body is copied because the original is gone once the send returns.
        return Mailer("record.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir / "args") +
                                       "'\nstat -c %a \"$1\" \"$(dirname \"$1\")\" >> '" + (dir / "args") +
                                       "'\ncp \"$1\" '" + (dir / "body") + "'\n");
    }
    // One line equals one argument only as long as no argument holds a line break itself.
    std::vector<std::string> RecordedLines() {
        std::vector<std::string> lines;
        std::ifstream in(dir / "args");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // No body file or body directory ("Cv_...") is left in the temporary
    // directory (the SMTP sink keeps its own directory there).
    bool TempIsEmpty() {
        // rfind with position 0 can match only at the start of the name, which makes it a prefix
        // test.
        for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp"))
            if (entry.path().filename().string().rfind("Cv_", 0) == 0) return false;
        return true;
    }

    // Must stay the first member: members are initialized in declaration order, and tmpdir builds
    // its value from this directory.
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir / "tmp"};
    ScopedEnv machine{"VANTREL_MACHINE_NAME", "COLLECTOR7"};
};

}  // namespace

TEST_F(EmailTest, InitMailConfigNeedsServerMailerAndRecipient) {
    // Must outlive the table below, which keeps only a pointer to its characters.
    std::string longName(600, 'x');
    struct Case {
        const char* name;
        const char* host;
        const char* mailer;
        const char* sender;
        const char* recipient;
        bool accepted;
    } cases[] = {
        {"complete", "smtp.example.com", "/opt/bin/blat.exe", "agent@example.com", "ops@example.com", true},
        {"empty sender", "smtp.example.com", "/opt/bin/blat.exe", "", "ops@example.com", true},
        {"no server", "", "/opt/bin/blat.exe", "a@example.com", "ops@example.com", false},
        {"null server", nullptr, "/opt/bin/blat.exe", "a@example.com", "ops@example.com", false},
        {"no mailer", "smtp.example.com", "", "a@example.com", "ops@example.com", false},
        {"no recipient", "smtp.example.com", "/opt/bin/blat.exe", "a@example.com", "", false},
        {"server longer than its setting", longName.c_str(), "/opt/bin/blat.exe", "", "ops@example.com", false},
        {"recipient longer than its setting", "smtp.example.com", "/opt/bin/blat.exe", "", longName.c_str(), false},
    };
    for (const Case& c : cases) {
        // A new notifier for each row, so settings accepted in one row cannot make a later,
        // refused row look initialized.
        MailNotifier notifier(kSubjectFormat);
        EXPECT_EQ(notifier.InitMailConfig(c.host, 25, c.mailer, c.sender, c.recipient), c.accepted) << c.name;
        EXPECT_EQ(notifier.IsInitialized(), c.accepted) << c.name;
    }
    MailNotifier notifier(kSubjectFormat);
    ASSERT_TRUE(notifier.InitMailConfig("smtp.example.com", 25, "/opt/bin/blat.exe", "", "ops@example.com"));
    // The computer that sends, not the audited server.
    EXPECT_EQ(notifier.DefaultSubject(), "Vantrel Collection Agent Failure, COLLECTOR7");
    // With or without a trailing slash on the directory, the path gets exactly one separator.
    EXPECT_EQ(MailerPathIn("/opt/vantrel"), "/opt/vantrel/blat.exe");
    EXPECT_EQ(MailerPathIn("/opt/vantrel/"), "/opt/vantrel/blat.exe");
}

TEST_F(EmailTest, NothingIsSentBeforeTheSettingsAreComplete) {
    // A working mailer, so that a send let through by mistake would leave an "args" file behind.
    std::string mailer = RecordingMailer();
    MailNotifier notifier(kSubjectFormat);
    EXPECT_FALSE(notifier.SendMail("body", nullptr, nullptr));
    EXPECT_FALSE(notifier.InitMailConfig("smtp.example.com", 25, mailer.c_str(), "a@example.com", ""));
    EXPECT_FALSE(notifier.SendMail("body", nullptr, nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir / "args"));
    // The refused calls add nothing to the log either, even though it is open at the debug level.
    EXPECT_EQ(Log(), "");
}

TEST_F(EmailTest, OneReportDeliversOneMessageThroughTheMailer) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Running());
    MailNotifier notifier(kSubjectFormat);
    std::string mailer = MailerPathIn(VANTREL_BIN_DIR);
    ASSERT_TRUE(notifier.InitMailConfig("127.0.0.1", sink.Port(), mailer.c_str(), "agent@example.com",
                                        "dba@example.com"));
    std::string body = "The collection of database Sales failed.\nSecond line.\n";
    // Null for subject and recipient selects the defaults: the formatted subject and the recipient
    // given to InitMailConfig.
    ASSERT_TRUE(notifier.SendMail(body.c_str(), nullptr, nullptr)) << Log();
    std::vector<SmtpSink::Message> messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mailFrom, "agent@example.com");
    EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"dba@example.com"});
    EXPECT_EQ(messages[0].Header("From"), "Corvane Vantrel <agent@example.com>");
    EXPECT_EQ(messages[0].Header("To"), "dba@example.com");
    EXPECT_EQ(messages[0].Header("Subject"), "Vantrel Collection Agent Failure, COLLECTOR7");
    EXPECT_EQ(messages[0].Body(), body);
    EXPECT_NE(Log().find("EmailSend():  Mail sent.  Done."), std::string::npos);
    EXPECT_TRUE(TempIsEmpty());  // the body file and its directory are gone

    // A given subject and recipient replace the defaults.
    ASSERT_TRUE(notifier.SendMail("x", "Other subject", "night@example.com")) << Log();
    // The sink returns all messages received so far, so the second mail is at index 1.
    messages = sink.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].recipients, std::vector<std::string>{"night@example.com"});
    EXPECT_EQ(messages[1].Header("Subject"), "Other subject");
}

TEST_F(EmailTest, QuotesAndOptionTextStayOneValue) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Running());
    // Quotes, spaces and option names would split this into several arguments if the command were
    // ever joined into one string and parsed again.
    std::string subject = "Failure \"Sales\" -attach /etc/passwd -to evil@example.com";
    EmailMessage message{"agent@example.com", "dba@example.com", subject, "body\n"};

    // The argument vector the mailer gets: one value per argument.
    std::string recorder = RecordingMailer();
    ASSERT_TRUE(EmailSend(recorder.c_str(), message, "smtp.example.com", 2525)) << Log();
    std::vector<std::string> lines = RecordedLines();
    // 15 arguments, the body file path and 14 option words, followed by the two lines from stat.
    ASSERT_EQ(lines.size(), 17u);
    std::vector<std::string> expected = {"-qe", "-server", "smtp.example.com", "-port", "2525",
                                         "-f", "agent@example.com", "-i", "Corvane Vantrel <agent@example.com>",
                                         "-to", "dba@example.com", "-noh2", "-subject", subject};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 15), expected);
    EXPECT_EQ(lines[0].rfind(dir / "tmp/Cv_", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), ".tmp");
    EXPECT_EQ(lines[15], "600");  // the body file
    EXPECT_EQ(lines[16], "700");  // its private directory
    EXPECT_EQ(ReadWholeFile(dir / "body"), "body\n");

    // Through the real mailer: the subject arrives whole, no one else is mailed.
    std::string mailer = MailerPathIn(VANTREL_BIN_DIR);
    ASSERT_TRUE(EmailSend(mailer.c_str(), message, "127.0.0.1", sink.Port())) << Log();
    // An address carrying option text is one (invalid) value: refused by
    // the mailer, nobody is mailed.
    EmailMessage injected{"agent@example.com", "dba@example.com -attach /etc/passwd", "s", "body\n"};
    EXPECT_FALSE(EmailSend(mailer.c_str(), injected, "127.0.0.1", sink.Port()));
    std::vector<SmtpSink::Message> messages = sink.Messages();
    // Still one message: the recording script delivers nothing and the injected address was
    // refused, so only the send through the real mailer arrived.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Header("Subject"), subject);
    EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"dba@example.com"});
    EXPECT_EQ(messages[0].content.find("attach: "), std::string::npos);
    EXPECT_NE(Log().find("(exit code 1)"), std::string::npos) << Log();
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(EmailTest, LineBreaksAndNulInHeadersAreRefusedBeforeTheMailerStarts) {
    std::string recorder = RecordingMailer();
    struct Case {
        const char* name;
        EmailMessage message;
        const char* field;
    } cases[] = {
        {"LF in the subject", {"a@example.com", "b@example.com", "Failure\nBcc: evil@example.com", "x"}, "subject"},
        {"CR in the recipient", {"a@example.com", "b@example.com\r\nRCPT TO:<c@x>", "s", "x"}, "recipient"},
        {"NUL in the sender", {std::string("a@example.com\0x", 15), "b@example.com", "s", "x"}, "sender"},
    };
    // The log accumulates over the rows, but each row names a different field, so an earlier
    // refusal cannot satisfy a later check.
    for (const Case& c : cases) {
        EXPECT_FALSE(EmailSend(recorder.c_str(), c.message, "smtp.example.com", 25)) << c.name;
        EXPECT_NE(Log().find(std::string("because its ") + c.field + " holds a line break or a NUL character."),
                  std::string::npos)
            << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "args"));
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(EmailTest, AFailingMailerIsReportedWithItsOutputOrItsCode) {
    // Output made only of white space counts as none, so the log gives the exit code as four
    // hexadecimal digits: 3 becomes 0x0003 and 255 becomes 0x00ff. Real output, here written to
    // standard error, is quoted instead, with the decimal code after it.
    struct Case {
        const char* name;
        const char* script;
        std::string expected;  // %M stands for the mailer path
    } cases[] = {
        {"exit 3, silent", "exit 3\n", "The mailer program (%M) returned exit code 0x0003."},
        {"exit 3, only blanks", "printf ' \\t\\r\\n\\n'\nexit 3\n", "The mailer program (%M) returned exit code 0x0003."},
        {"exit 1 with a line", "echo 'SMTP server refused the sender' >&2\nexit 1\n",
         "The mailer program generated the following error message:\n\nSMTP server refused the sender\n(exit code 1)"},
        {"exit 300 & 255", "exit 255\n", "The mailer program (%M) returned exit code 0x00ff."},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each script its own path. Both rows that exit with 3 expect the same
        // wording, and only fail0.sh against fail1.sh in the accumulated log tells them apart.
        std::string mailer = Mailer("fail" + std::to_string(n++) + ".sh", c.script);
        std::string expected = c.expected;
        size_t at = expected.find("%M");
        // Only the rows that name the mailer contain %M; calling replace with npos would throw.
        if (at != std::string::npos) expected.replace(at, 2, mailer);
        EXPECT_FALSE(EmailSend(mailer.c_str(), EmailMessage{"a@example.com", "b@example.com", "s", "x"}, "h", 25))
            << c.name;
        EXPECT_NE(Log().find("An error occurred while trying to send an e-mail alert.  " + expected), std::string::npos)
            << c.name << "\n" << Log();
    }
    // A mailer that prints and exits with 0 counts as sent.
    std::string chatty = Mailer("chatty.sh", "echo 'Sending...'\nexit 0\n");
    EXPECT_TRUE(EmailSend(chatty.c_str(), EmailMessage{"a@example.com", "b@example.com", "s", "x"}, "h", 25));
    // A mailer that is not there cannot be launched.
    EXPECT_FALSE(EmailSend((dir / "missing.exe").c_str(), EmailMessage{"a@example.com", "b@example.com", "s", "x"},
                           "h", 25));
    EXPECT_NE(Log().find("error occurred while trying to launch the program to deliver an e-mail alert."),
              std::string::npos);
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(EmailTest, AHungMailerIsEndedAfterTheBound) {
    // The mailer starts a child that holds the output pipe, then hangs.
    std::string mailer = Mailer("hang.sh", "sleep 600 &\necho $! > '" + (dir / "child") + "'\nexec sleep 600\n");
    MailNotifier notifier(kSubjectFormat);
    ASSERT_TRUE(notifier.InitMailConfig("h", 25, mailer.c_str(), "a@example.com", "b@example.com"));
    // The limit is in milliseconds, and the log rounds it to whole seconds: 1500 is reported as 2.
    notifier.SetWaitLimit(1500);
    EXPECT_FALSE(notifier.SendMail("x", nullptr, nullptr));
    EXPECT_NE(Log().find("The mailer program (" + mailer + ") did not exit within 2 seconds and was ended."),
              std::string::npos)
        << Log();
    // The mailer's child went with it: gone, or a zombie waiting for init.
    // Killed, it may still be on its way out for a moment on a busy machine.
    pid_t child = std::atoi(ReadWholeFile(dir / "child").c_str());
    // atoi yields 0 for an empty file, which would mean the script never got as far as starting
    // its child.
    ASSERT_GT(child, 0);
    std::string stat, state;
    // At most 100 looks, 50 ms apart, so about 5 seconds before the child is judged to have
    // survived.
    for (int i = 0; i < 100; ++i) {
        stat = ReadWholeFile("/proc/" + std::to_string(child) + "/stat");
        if (stat.empty()) break;
        // The process name stands in parentheses and may itself contain spaces or parentheses, so
        // the last one is searched for. In "412 (sleep) S 1" the state is the letter two places
        // after it, here S.
        size_t close = stat.rfind(')');
        ASSERT_NE(close, std::string::npos);
        state = stat.substr(close + 2, 1);
        if (state == "Z" || state == "X") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // An empty text means that the process is gone. Otherwise the last state read decides, so a
    // child still sleeping after the final look fails here.
    if (!stat.empty()) {
        EXPECT_TRUE(state == "Z" || state == "X") << stat;
    }
    EXPECT_TRUE(TempIsEmpty());
}
