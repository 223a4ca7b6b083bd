// The alert e-mail queue: load states, batching and overflow on a clock of
// the test's own; and delivery through the outside mailer to a real SMTP
// sink, with subjects that try to become mailer options or mail headers.
#include <gtest/gtest.h>

#include <set>

#include "Alert.h"
#include "ConnectionPool.h"
#include "CvS2Config.h"
#include "CvS2TestSupport.h"
#include "EmailQueue.h"
#include "Logger.h"
#include "SmtpSink.h"
#include "StringUtil.h"

namespace {

using CvS2::EmailMessage;
using CvS2::EmailQueue;

EmailMessage Mail(const std::string& recipient, const std::string& subject) {
    EmailMessage m;
    m.recipient = recipient;
    m.subject = subject;
    m.body = "body of " + subject;
    return m;
}

class EmailQueueTest : public ::testing::Test {
protected:
    void SetUp() override { CvS2::InitAlertsLibrary(TStringToWideString(CVS2_SOURCE_DIR)); }
    void TearDown() override { CvS2::FreeAlertsLibrary(); }

    int64_t now = 1'000'000;
    EmailQueue queue{[this] { return now; }};

    // Queues n messages to the recipient, one second apart.
    void Fill(const std::string& recipient, int n) {
        for (int i = 0; i < n; ++i) {
            queue.QueueEmail(Mail(recipient, recipient + " alert " + std::to_string(i)));
            ++now;
        }
    }
    static int Sections(const std::string& body) {
        int n = 0;
        for (size_t at = body.find("*** "); at != std::string::npos; at = body.find("*** ", at + 1)) ++n;
        return n;
    }
};

TEST_F(EmailQueueTest, LoadStatesAndBatchSizes) {
    struct Case {
        const char* what;
        int first;      // queued first, to the recipient that is served next
        int others;     // then queued to other recipients
        int sections;   // alerts in the mail the next dequeue gives (0: a plain one)
        EmailQueue::Clock clock;
    };
    const Case cases[] = {
        {"201 queued: a recipient with 30 gets a batch of 25", 30, 171, 25, nullptr},
        {"200 queued: still one by one", 30, 170, 0, nullptr},
        {"1000 queued: a batch of count / 8", 200, 800, 125 > 100 ? 100 : 125, nullptr},
        {"batch no larger than the recipient's queue", 10, 400, 10, nullptr},
        {"a single message in state 2 goes plain", 1, 300, 0, nullptr},
    };
    for (const Case& c : cases) {
        EmailQueue q([this] { return now; });
        for (int i = 0; i < c.first; ++i, ++now) q.QueueEmail(Mail("first@x", "first " + std::to_string(i)));
        for (int i = 0; i < c.others; ++i, ++now)
            q.QueueEmail(Mail("r" + std::to_string(i % 7) + "@x", "other " + std::to_string(i)));
        EXPECT_EQ(q.GetState(), c.first + c.others > 200 ? CvS2::kEmailBatching : CvS2::kEmailNormal) << c.what;
        EmailMessage m;
        ASSERT_TRUE(q.DequeueEmail(m)) << c.what;
        EXPECT_EQ(m.recipient, "first@x") << c.what;
        EXPECT_EQ(m.subject.rfind("Vantrel - ", 0), 0u) << c.what << ": " << m.subject;
        EXPECT_EQ(Sections(m.body), c.sections) << c.what;
        uint32_t taken = c.sections == 0 ? 1 : c.sections;
        EXPECT_EQ(q.GetCount(), static_cast<uint32_t>(c.first + c.others) - taken) << c.what;
        EXPECT_EQ(q.CountFor("first@x"), static_cast<size_t>(c.first) - taken) << c.what;
        if (c.sections) {
            EXPECT_NE(m.subject.find(std::to_string(c.sections) + " alerts"), std::string::npos) << m.subject;
            // Oldest first.
            EXPECT_LT(m.body.find("*** first 0\r\n"), m.body.find("*** first 1\r\n")) << c.what;
        } else {
            EXPECT_EQ(m.subject, "Vantrel - first 0") << c.what;
            EXPECT_NE(m.body.find("body of first 0"), std::string::npos) << c.what;
        }
    }
}

TEST_F(EmailQueueTest, BelowOneHundredTheQueueGoesBackToSingleMails) {
    Fill("a@x", 150);
    Fill("b@x", 60);
    ASSERT_EQ(queue.GetState(), CvS2::kEmailBatching);
    EmailMessage m;
    ASSERT_TRUE(queue.DequeueEmail(m));  // 210 / 8 = 26
    EXPECT_EQ(Sections(m.body), 26);
    while (queue.GetCount() >= 100) ASSERT_TRUE(queue.DequeueEmail(m));
    ASSERT_TRUE(queue.DequeueEmail(m));
    EXPECT_EQ(queue.GetState(), CvS2::kEmailNormal);
    EXPECT_EQ(Sections(m.body), 0);
}

TEST_F(EmailQueueTest, OverflowReplacesEveryBacklogByOneNoticeAndSuspends) {
    Fill("a@x", 1000);
    Fill("b@x", 999);
    Fill("c@x", 1);
    ASSERT_EQ(queue.GetCount(), 2000u);
    queue.QueueEmail(Mail("a@x", "the one too many"));
    EXPECT_EQ(queue.GetState(), CvS2::kEmailSuspended);
    EXPECT_EQ(queue.GetCount(), 3u);
    for (const char* r : {"a@x", "b@x", "c@x"}) EXPECT_EQ(queue.CountFor(r), 1u) << r;

    // Alerts that keep coming faster than five in 25 seconds stay dropped.
    for (int i = 0; i < 20; ++i) {
        now += 4;
        queue.QueueEmail(Mail("d@x", "dropped"));
        EXPECT_EQ(queue.GetState(), CvS2::kEmailSuspended) << i;
    }
    EXPECT_EQ(queue.CountFor("d@x"), 0u);

    std::set<std::string> noticed;
    for (int i = 0; i < 3; ++i) {
        EmailMessage m;
        ASSERT_TRUE(queue.DequeueEmail(m));
        noticed.insert(m.recipient);
        EXPECT_EQ(m.subject.rfind("Vantrel - e-mail alerts suspended", 0), 0u) << m.subject;
        EXPECT_EQ(Sections(m.body), 0);
    }
    EXPECT_EQ(noticed, (std::set<std::string>{"a@x", "b@x", "c@x"}));

    // Slower, 7 seconds apart: the attempt that comes 25 seconds after the
    // oldest of the last five resumes, and is queued. The last five were
    // 4 seconds apart, so that is the third (21 s after the oldest then).
    int attempts = 0;
    while (queue.GetState() == CvS2::kEmailSuspended && attempts < 10) {
        now += 7;
        queue.QueueEmail(Mail("d@x", "slow"));
        ++attempts;
    }
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(queue.GetState(), CvS2::kEmailNormal);
    EXPECT_EQ(queue.CountFor("d@x"), 1u);
}

TEST_F(EmailQueueTest, CloseEndsTheSendersWaitAndDiscards) {
    Fill("a@x", 3);
    std::thread waiter([&] {
        EmailMessage m;
        int got = 0;
        while (queue.DequeueEmail(m)) ++got;
        EXPECT_LE(got, 3);
    });
    queue.Close();
    waiter.join();
    EXPECT_EQ(queue.GetCount(), 0u);
    queue.QueueEmail(Mail("a@x", "after close"));
    EXPECT_EQ(queue.GetCount(), 0u);
}

// Delivery through the mailer needs a current configuration, read from the
// stand-in's configuration database.
class EmailDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(machine.StartServer(error)) << error;
        ASSERT_TRUE(sink.Running());
        machine.SetVar("SMTPServerHostName", "127.0.0.1");
        machine.SetVar("SMTPServerPort", std::to_string(sink.Port()));
        machine.SetVar("SMTPSender", "cvs2@example.com");
        machine.SetVar("OnErrorEmail", "dba@example.com");
        ServerComponents::DatabaseInstance instance(u"(local)");
        pool = std::make_unique<ODBC::ConnectionPool>(instance.GetConnectionString().c_str(), 1, u"SELECT 0");
        CvS2::Config::Reload(instance, *pool);
        CvS2::InitAlertsLibrary(TStringToWideString(machine.install()));
        logFile = machine.root() + "/cvs2-test.log";
        logger.OpenLogFile(logFile.c_str(), LogDebugInfo);
    }
    void TearDown() override {
        CvS2::StopEmailSystem();
        CvS2::SetMailerWaitLimit(CvS2::kCvS2MailerWaitMs);
        logger.CloseLogFile();
        CvS2::Config::ClearCurrent();
        CvS2::FreeAlertsLibrary();
        pool.reset();
        machine.StopServer();
    }
    std::string Log() const { return ReadWholeFile(logFile); }

    S2Machine machine;
    SmtpSink sink;
    std::unique_ptr<ODBC::ConnectionPool> pool;
    std::string logFile;
};

TEST_F(EmailDeliveryTest, SubjectIsOneArgumentAndOneHeader) {
    CvS2::StartEmailSystem();
    CvS2::QueueEmail(Mail("alerts@example.com", "Login by \"x\" -attach /etc/passwd -to evil@example.com"));
    CvS2::QueueEmail(Mail("alerts@example.com", "table\r\nBcc: evil@example.com\r\n"));
    // A recipient with a line break loses it and is then no address at all.
    CvS2::QueueEmail(Mail("alerts@example.com\r\nBcc: evil@example.com", "third"));
    ASSERT_TRUE(Eventually([&] {
        return sink.Messages().size() == 2 &&
               Log().find("The recipient \"alerts@example.comBcc: evil@example.com\" is not a valid e-mail address.") !=
                   std::string::npos;
    })) << Log();
    std::vector<SmtpSink::Message> messages = sink.Messages();
    std::set<std::string> subjects;
    for (const SmtpSink::Message& m : messages) {
        subjects.insert(m.Header("Subject"));
        EXPECT_EQ(m.recipients, std::vector<std::string>{"alerts@example.com"});
        EXPECT_EQ(m.mailFrom, "cvs2@example.com");
        EXPECT_EQ(m.Header("Bcc"), "");
        EXPECT_EQ(m.content.find("root:"), std::string::npos);
        EXPECT_EQ(m.content.find("multipart"), std::string::npos);
    }
    EXPECT_EQ(subjects, (std::set<std::string>{"Vantrel - Login by \"x\" -attach /etc/passwd -to evil@example.com",
                                               "Vantrel - tableBcc: evil@example.com"}));
    // The body is the alert inside the e-mail frame.
    EXPECT_NE(messages[0].Body().find("body of "), std::string::npos) << messages[0].Body();
}

TEST_F(EmailDeliveryTest, ErrorMailGoesToTheErrorRecipientAtOnce) {
    CvS2::SendErrorEmail("The trace stopped.");
    std::vector<SmtpSink::Message> messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u) << Log();
    EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"dba@example.com"});
    EXPECT_EQ(messages[0].Header("Subject"), "Vantrel - Error on server \"(local)\"");
    EXPECT_EQ(messages[0].Body(), "The trace stopped.\n");
}

TEST_F(EmailDeliveryTest, ErrorMailWithoutARecipientFailsAndIsLogged) {
    machine.Sql("DELETE FROM corvAuditCollectConfigVars WHERE optionname = N'OnErrorEmail'");
    CvS2::Config::Reload(ServerComponents::DatabaseInstance(u"(local)"), *pool);
    CvS2::SendErrorEmail("The trace stopped.");
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_NE(Log().find("An error occurred while trying to send an e-mail alert."), std::string::npos) << Log();
}

TEST_F(EmailDeliveryTest, AlertMailWithoutMailSettingsIsDropped) {
    machine.Sql("DELETE FROM corvAuditCollectConfigVars WHERE optionname = N'SMTPSender'");
    CvS2::Config::Reload(ServerComponents::DatabaseInstance(u"(local)"), *pool);
    CvS2::SendOne(Mail("alerts@example.com", "no sender configured"));
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_NE(Log().find("Error - can't send e-mail because the necessary configuration details aren't all present."),
              std::string::npos)
        << Log();
}

TEST_F(EmailDeliveryTest, HungMailerIsEndedAndReported) {
    // A mailer that never ends.
    std::string mailer = machine.install() + "/blat.exe";
    std::filesystem::remove(mailer);
    SqlStandin::Testing::WriteFile(mailer, "#!/bin/sh\nexec sleep 1000\n", 0700);
    CvS2::SetMailerWaitLimit(2000);
    CvS2::SendErrorEmail("The trace stopped.");  // returns: the mailer was ended
    EXPECT_NE(Log().find("did not exit"), std::string::npos) << Log();
    EXPECT_TRUE(sink.Messages().empty());
}

}  // namespace
