// The collection task's error reports by mail, through the outside mailer
// to a real SMTP sink.
#include <gtest/gtest.h>

#include "ExportMail.h"
#include "Logger.h"
#include "Reporting.h"
#include "SmtpSink.h"
#include "TestSupport.h"

TEST(ExportMailTest, OneReportedErrorDeliversOneMessage) {
    ScopedEnv machine("VANTREL_MACHINE_NAME", "COLLECTOR7");
    SmtpSink sink;
    ASSERT_TRUE(sink.Running());
    std::string mailer = MailerPathIn(VANTREL_BIN_DIR);
    ASSERT_TRUE(InitMailConfig("127.0.0.1", sink.Port(), mailer.c_str(), "agent@example.com", "dba@example.com"));
    logger.SetDebugOutputThreshold(LogOff);
    g_ReportViaEmail = 1;
    g_ReportToSysOut = 0;
    g_ReportToLog = 0;
    LastErrorString() = "Could not connect to configuration database corvane on Audited Server SRV.\n";
    ReportError();
    // Warnings and information are never mailed.
    LastErrorString() = "a warning\n";
    ReportWarning();
    LastErrorString() = "information\n";
    ReportInfo();
    g_ReportViaEmail = 0;
    g_ReportToSysOut = g_ReportToLog = 1;
    logger.SetDebugOutputThreshold(LogDebugInfo);

    std::vector<SmtpSink::Message> messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mailFrom, "agent@example.com");
    EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"dba@example.com"});
    EXPECT_EQ(messages[0].Header("Subject"), "Vantrel Collection Agent Failure, COLLECTOR7");
    EXPECT_EQ(messages[0].Body(), "Could not connect to configuration database corvane on Audited Server SRV.\n");
}
