// The repository agent's failure mail through the outside mailer (blat.exe
// of the build) and a real SMTP sink on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Email.h"
#include "Logger.h"
#include "RepositoryAgentMail.h"
#include "RepositoryAgentTimings.h"
#include "SmtpSink.h"
#include "TestSupport.h"

namespace {

class RepositoryAgentMailTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir / "tmp");
        logger.Close();
        ASSERT_TRUE(logger.OpenLogFile((dir / "test.log").c_str(), LogDebugInfo));
    }
    void TearDown() override {
        logger.Close();
        RepAgentTimings().mailWaitLimitMs = kMailerWaitLimitMs;
    }
    std::string Log() { return ReadWholeFile(dir / "test.log"); }
    std::string Script(const std::string& name, const std::string& body) {
        std::string path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0700);
        return path;
    }
    bool NoBodyFileLeft() {
        for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp"))
            if (entry.path().filename().string().rfind("Cv_", 0) == 0) return false;
        return true;
    }
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir / "tmp"};
    ScopedEnv machine{"VANTREL_MACHINE_NAME", "REPHOST"};
};

}  // namespace

TEST_F(RepositoryAgentMailTest, MailIsOffUntilItsSettingsAreComplete) {
    std::string marker = dir / "ran";
    std::string mailer = Script("record.sh", "touch '" + marker + "'\n");
    ASSERT_FALSE(RepAgent::MailSettings().IsInitialized());
    EXPECT_FALSE(RepAgent::SendMail("body", nullptr, nullptr));
    EXPECT_FALSE(RepAgent::InitMailConfig("smtp.example", 25, mailer.c_str(), "agent@example.com", ""));
    EXPECT_FALSE(RepAgent::SendMail("body", nullptr, nullptr));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RepositoryAgentMailTest, AnEmptySenderIsRefusedWithWhatToSet) {
    std::string mailer = Script("record.sh", "exit 0\n");
    EXPECT_FALSE(RepAgent::InitMailConfig("smtp.example", 25, mailer.c_str(), "", "ops@example.com"));
    EXPECT_NE(Log().find("no sender address is set (SMTPSender)"), std::string::npos) << Log();
}

TEST_F(RepositoryAgentMailTest, DeliversWithTheAgentsSubjectToEachRecipient) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Running());
    std::string mailer = MailerPathIn(VANTREL_BIN_DIR);
    ASSERT_TRUE(RepAgent::InitMailConfig("127.0.0.1", static_cast<DWORD>(sink.Port()), mailer.c_str(),
                                         "repagent@example.com", "ops@example.com,night@example.com"));
    EXPECT_EQ(RepAgent::MailSettings().DefaultSubject(), "Vantrel Repository Agent Failure, REPHOST");
    std::string body = "Failed to bring repository server, HOST\\INST online";
    ASSERT_TRUE(RepAgent::SendMail(body.c_str(), nullptr, nullptr)) << Log();
    std::vector<SmtpSink::Message> messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mailFrom, "repagent@example.com");
    EXPECT_EQ(messages[0].recipients, (std::vector<std::string>{"ops@example.com", "night@example.com"}));
    EXPECT_EQ(messages[0].Header("Subject"), "Vantrel Repository Agent Failure, REPHOST");
    EXPECT_EQ(messages[0].Header("From"), "Corvane Vantrel <repagent@example.com>");
    EXPECT_NE(messages[0].Body().find(body), std::string::npos) << messages[0].Body();
    EXPECT_TRUE(NoBodyFileLeft());
}

TEST_F(RepositoryAgentMailTest, AHungMailerIsEndedAndReported) {
    RepAgentTimings().mailWaitLimitMs = 1500;
    std::string mailer = Script("hang.sh", "exec sleep 600\n");
    ASSERT_TRUE(RepAgent::InitMailConfig("127.0.0.1", 25, mailer.c_str(), "a@example.com", "b@example.com"));
    EXPECT_FALSE(RepAgent::SendMail("x", nullptr, nullptr));
    EXPECT_NE(Log().find("The mailer program (" + mailer + ") did not exit within"), std::string::npos) << Log();
    EXPECT_TRUE(NoBodyFileLeft());
}

TEST(RepositoryAgentMailDefaults, TheBoundIsTheCommonMailersOwn) {
    RepositoryAgentTimings fresh;
    EXPECT_EQ(fresh.mailWaitLimitMs.load(), kMailerWaitLimitMs);
}
