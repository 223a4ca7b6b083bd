/*
 * Tests the mailer at two levels. The first group calls the command line parser and the header
 * encoder directly and compares their results. The second group starts the installed program as a
 * separate process, with the argument list the system uses, and checks its exit code and output.
 * Where delivery should succeed, an SmtpSink is started first, its port goes into the arguments,
 * and the messages it stored are read back once the mailer has exited. Where delivery should fail,
 * the port comes from DeadPort instead.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "MailerCommandLine.h"
#include "SmtpSink.h"

using namespace Platform::Mailer;

namespace {

// exitCode stays -1 when the mailer could not be started or died by a signal; its own codes run
// from 0 to 3, so the two cannot be confused.
struct MailerRun {
    int exitCode = -1;
    std::string output;
};

// Runs the installed mailer with these arguments; both its streams go to
// output.
MailerRun RunMailer(const std::vector<std::string>& arguments) {
    // VANTREL_BIN_DIR must be defined by the build as a string literal that names the install
    // directory.
    std::string program = std::string(VANTREL_BIN_DIR) + "/blat.exe";
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    MailerRun run;
    if (pipe(out) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies of the write end. Unless this one is closed, the read loop
    // below never sees end of file.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return run;
    }
    // The output is read to its end before the wait; waiting first could hang both processes once
    // the mailer filled the pipe.
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, (size_t)n);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Gives each test a fresh temporary directory, removed afterwards with whatever body file the test
// wrote into it.
class MailerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so after the call pattern holds the name of the
        // directory it made.
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-mailer-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure instead of throwing, so cleanup cannot
        // fail a test.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string BodyFile(const std::string& text) {
        // The name is fixed, so a second call in one test replaces the first text. The temporary
        // stream closes at the end of its statement, so the text is on disk before the path is
        // returned.
        std::string path = m_dir + "/body.tmp";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The system's own form of the mailer's command line.
    std::vector<std::string> SystemArguments(const std::string& body, int port, const std::string& sender,
                                             const std::string& recipient, const std::string& subject) {
        // The sender appears twice, as the envelope sender and inside the From text; an empty one
        // yields an empty -f value and "Corvane Vantrel <>".
        return {body, "-qe", "-server", "127.0.0.1", "-port", std::to_string(port), "-f", sender,
                "-i", "Corvane Vantrel <" + sender + ">", "-to", recipient, "-noh2", "-subject", subject};
    }
    std::string m_dir;
};

// A port on 127.0.0.1 where nothing listens: bound, never listened on.
class DeadPort {
public:
    DeadPort() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
        // While the socket stays open and bound, connections to that port are refused and no other
        // program is given it.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, (sockaddr*)&address, sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_fd, (sockaddr*)&address, &length);
        m_port = ntohs(address.sin_port);
    }
    ~DeadPort() { close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd;
    int m_port;
};

}  // namespace

// Covers options in mixed case and a recipient list that mixes a bare address with a named one, of
// which only the address in the brackets is kept.
TEST(MailerCommandLineTest, ReadsTheSystemsOptions) {
    MailRequest request;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({"/tmp/Cv_1.tmp", "-qe", "-SERVER", "mail.example.com", "-Port", "2525", "-f",
                                  "agent@example.com", "-i", "Corvane Vantrel <agent@example.com>", "-to",
                                  "ops@example.com, Night Shift <night@example.com>", "-noh2", "-subject",
                                  "-attach /etc/passwd -to evil@example.com"},
                                 request, error))
        << error;
    EXPECT_EQ(request.bodyFile, "/tmp/Cv_1.tmp");
    EXPECT_EQ(request.server, "mail.example.com");
    EXPECT_EQ(request.port, 2525u);
    EXPECT_EQ(request.envelopeSender, "agent@example.com");
    EXPECT_EQ(request.fromHeader, "Corvane Vantrel <agent@example.com>");
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(request.recipients, (std::vector<std::string>{"ops@example.com", "night@example.com"}));
    // A value that looks like options stays the one value of its option.
    EXPECT_EQ(request.subject, "-attach /etc/passwd -to evil@example.com");
    EXPECT_TRUE(request.quiet);
    EXPECT_FALSE(request.mailerHeader);
}

TEST(MailerCommandLineTest, RefusesWhatCouldBreakTheMessage) {
    // Has the body file, server and recipient that the parser insists on, so a case that is
    // appended fails because of its extra arguments alone.
    const std::vector<std::string> base = {"body", "-server", "h", "-to", "a@b.example"};
    // Each case names a fragment of the reason it expects, so a line refused for some other cause
    // does not pass. The NUL case gives its length explicitly, since the literal would otherwise
    // end at the NUL. Cases that need something missing or a different recipient replace the whole
    // line.
    struct Case {
        const char* name;
        std::vector<std::string> extra;  // appended to base, or the whole line when replace
        bool replace;
        const char* errorPart;
    } cases[] = {
        {"unknown option", {"-attach", "/etc/passwd"}, false, "Unknown option \"-attach\""},
        {"option without its value", {"-subject"}, false, "needs a value"},
        {"line feed in the subject", {"-subject", "a\nBcc: x@y.example"}, false, "line break"},
        {"carriage return in the display name", {"-i", "a\rb"}, false, "line break"},
        {"NUL in the subject", {"-subject", std::string("a\0b", 3)}, false, "NUL"},
        {"recipient with option text", {"body", "-server", "h", "-to", "a@b.example -attach /etc/passwd"}, true,
         "not a valid e-mail address"},
        {"recipient with quotes", {"body", "-server", "h", "-to", "\"x\"@b.example"}, true, "not a valid"},
        {"sender with blanks", {"-f", "a@b.example -to c@d.example"}, false, "sender"},
        {"port zero", {"-port", "0"}, false, "port"},
        {"port not a number", {"-port", "25x"}, false, "port"},
        {"no body file", {"-server", "h", "-to", "a@b.example"}, true, "No message file"},
        {"two body files", {"one", "two", "-server", "h", "-to", "a@b.example"}, true, "second one"},
        {"no server", {"body", "-to", "a@b.example"}, true, "No SMTP server"},
        {"no recipient", {"body", "-server", "h"}, true, "No recipient"},
        {"only commas as recipients", {"body", "-server", "h", "-to", " , ,"}, true, "No recipient"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.replace ? c.extra : base;
        if (!c.replace) args.insert(args.end(), c.extra.begin(), c.extra.end());
        MailRequest request;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(args, request, error)) << c.name;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
    }
}

TEST(MailerCommandLineTest, EncodesSubjectsThatAreNotPlainAscii) {
    EXPECT_EQ(EncodeHeaderText("Vantrel Collection Agent Failure, HOST"), "Vantrel Collection Agent Failure, HOST");
    // Five bytes, 63 61 66 c3 a9, become the base64 groups Y2Fm and w6k=.
    EXPECT_EQ(EncodeHeaderText("caf\xc3\xa9"), "=?UTF-8?B?Y2Fmw6k=?=");
    // A long text folds into words, none cutting the two-byte character.
    std::string text = std::string(44, 'a') + "\xc3\xa9" + std::string(10, 'b');
    // The text is 44 + 2 + 10 = 56 bytes. A cut at 45 would fall between c3 and a9, so the first
    // word stops after the 44 letters, which make 60 base64 characters, and the second takes the
    // other 12 bytes, which make 16 without padding.
    std::string encoded = EncodeHeaderText(text);
    EXPECT_EQ(encoded, "=?UTF-8?B?" "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=" "?=\n =?UTF-8?B?w6liYmJiYmJiYmJi?=");
}

TEST_F(MailerTest, DeliversTheMessageWithItsHeadersRecipientAndBody) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Running());
    // A line that starts with a dot needs SMTP's dot doubling undone on arrival, and the blank
    // line must not be taken for the end of the body.
    std::string body = "Line one\n.starts with a dot\n\nLast line\n";
    MailerRun run = RunMailer(SystemArguments(BodyFile(body), sink.Port(), "agent@example.com", "ops@example.com",
                                        "Vantrel Collection Agent Failure, HOST1"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "");  // -qe: quiet on success
    std::vector<SmtpSink::Message> messages = sink.Messages();
    // Fatal on purpose: messages[0] below must not be touched when the list is empty.
    ASSERT_EQ(messages.size(), 1u);
    const SmtpSink::Message& m = messages[0];
    EXPECT_EQ(m.mailFrom, "agent@example.com");
    EXPECT_EQ(m.recipients, std::vector<std::string>{"ops@example.com"});
    EXPECT_EQ(m.Header("From"), "Corvane Vantrel <agent@example.com>");
    EXPECT_EQ(m.Header("To"), "ops@example.com");
    EXPECT_EQ(m.Header("Subject"), "Vantrel Collection Agent Failure, HOST1");
    // Both differ from run to run, so only their presence is checked.
    EXPECT_NE(m.Header("Date"), "");
    EXPECT_NE(m.Header("Message-ID"), "");
    EXPECT_EQ(m.Header("X-Mailer"), "");  // -noh2
    EXPECT_EQ(m.Body(), body);
}

// The same promise as in the parser test, now checked through the real process, msmtp and the SMTP
// dialogue. Two recipients must arrive as two envelope recipients of one message.
TEST_F(MailerTest, OptionLikeValuesStayOneValue) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Running());
    std::string subject = "\"quoted\" -attach /etc/passwd -to evil@example.com";
    MailerRun run = RunMailer(SystemArguments(BodyFile("text\n"), sink.Port(), "agent@example.com",
                                        "ops@example.com, second@example.com", subject));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::vector<SmtpSink::Message> messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Header("Subject"), subject);
    EXPECT_EQ(messages[0].recipients, (std::vector<std::string>{"ops@example.com", "second@example.com"}));
    EXPECT_EQ(messages[0].Header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(messages[0].Body(), "text\n");

    // An address carrying option text is refused whole: nothing is sent.
    run = RunMailer(SystemArguments(BodyFile("text\n"), sink.Port(), "agent@example.com",
                                    "ops@example.com -attach /etc/passwd", "s"));
    EXPECT_EQ(run.exitCode, kExitBadCommandLine);
    EXPECT_NE(run.output.find("not a valid e-mail address"), std::string::npos) << run.output;
    // The sink keeps what it accepted earlier, so the count of 1 is the message from the first
    // run.
    EXPECT_EQ(sink.Messages().size(), 1u);
}

TEST_F(MailerTest, AnEmptySenderSendsWithTheNullReversePath) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Running());
    MailerRun run = RunMailer(SystemArguments(BodyFile("b\n"), sink.Port(), "", "ops@example.com", "s"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::vector<SmtpSink::Message> messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // The envelope line MAIL FROM:<> reads back as an empty string.
    EXPECT_EQ(messages[0].mailFrom, "");
    EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"ops@example.com"});
}

// One run for each failing exit code, in the reverse of the order in which the mailer checks them:
// delivery, body file, command line.
TEST_F(MailerTest, FailuresExitWithACodeAndTheirReason) {
    DeadPort dead;
    MailerRun run = RunMailer(SystemArguments(BodyFile("b\n"), dead.Port(), "a@example.com", "ops@example.com", "s"));
    EXPECT_EQ(run.exitCode, kExitDeliveryFailed);
    EXPECT_NE(run.output.find("could not be delivered to 127.0.0.1 port " + std::to_string(dead.Port())),
              std::string::npos)
        << run.output;

    // The mailer reads the body before it starts msmtp, so the dead port plays no part in this
    // run.
    run = RunMailer(SystemArguments(m_dir + "/missing.tmp", dead.Port(), "a@example.com", "ops@example.com", "s"));
    EXPECT_EQ(run.exitCode, kExitBodyUnreadable);
    EXPECT_NE(run.output.find("missing.tmp"), std::string::npos) << run.output;

    run = RunMailer({"body", "-server"});
    EXPECT_EQ(run.exitCode, kExitBadCommandLine);
    EXPECT_NE(run.output.find("needs a value"), std::string::npos) << run.output;
}
