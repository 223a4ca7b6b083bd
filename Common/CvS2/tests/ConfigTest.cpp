// The configuration read from the stand-in's configuration database: the
// defaults, the numbers' bounds and the '0' or '1' variables.
#include <gtest/gtest.h>

#include "ConnectionPool.h"
#include "CollectionLock.h"
#include "CvS2Config.h"
#include "CvS2TestSupport.h"
#include "Logger.h"

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(machine.StartServer(error)) << error;
        pool = std::make_unique<ODBC::ConnectionPool>(instance.GetConnectionString().c_str(), 1, u"SELECT 0");
        logFile = machine.root() + "/config.log";
        logger.OpenLogFile(logFile.c_str(), LogWarning);
    }
    void TearDown() override {
        logger.CloseLogFile();
        CvS2::Config::ClearCurrent();
        pool.reset();
        machine.StopServer();
    }
    std::shared_ptr<const CvS2::Config> Load() {
        std::filesystem::resize_file(logFile, 0);
        CvS2::Config::Reload(instance, *pool);
        return CvS2::Config::GetCurrent();
    }
    std::string Log() const { return ReadWholeFile(logFile); }

    S2Machine machine;
    ServerComponents::DatabaseInstance instance{u"(local)"};
    std::unique_ptr<ODBC::ConnectionPool> pool;
    std::string logFile;
};

TEST_F(ConfigTest, DefaultsWithNoVariables) {
    auto c = Load();
    EXPECT_EQ(c->GetDatabaseName(), u"corvane");
    EXPECT_EQ(std::string(c->GetInstallDirectory()), machine.install());
    EXPECT_EQ(c->GetSmtpPort(), 25);
    EXPECT_EQ(c->GetDataFileMax(), 500u);
    EXPECT_FALSE(c->GetExtendedAudit());
    EXPECT_FALSE(c->GetShutdownServerOnError());
    EXPECT_FALSE(c->IsEmailConfigured());
    EXPECT_EQ(c->GetCollectionLockLease(), CvS2::kDefaultCollectionLockLease);
    EXPECT_EQ(std::u16string(c->GetDataFileShare()), u"");
    EXPECT_EQ(Log(), "");
}

TEST_F(ConfigTest, VariablesAndTheirRefusals) {
    struct Case {
        const char* name;
        const char* value;
        std::function<uint64_t(const CvS2::Config&)> get;
        uint64_t expected;
        const char* warning;  // "" for none
    };
    auto port = [](const CvS2::Config& c) { return uint64_t{c.GetSmtpPort()}; };
    auto max = [](const CvS2::Config& c) { return uint64_t{c.GetDataFileMax()}; };
    auto ext = [](const CvS2::Config& c) { return uint64_t{c.GetExtendedAudit()}; };
    auto down = [](const CvS2::Config& c) { return uint64_t{c.GetShutdownServerOnError()}; };
    auto lease = [](const CvS2::Config& c) { return uint64_t{c.GetCollectionLockLease()}; };
    const char* kPortNaN = "The SMTPServerPort configuration variable in corvAuditCollectConfigVars is not a number";
    const char* kPortBig = "The SMTPServerPort configuration variable in corvAuditCollectConfigVars is greater than 65535";
    const char* kMaxNaN = "The DataFileMax configuration variable in corvAuditCollectConfigVars is not a number";
    const char* kBool = "configuration variable in corvAuditCollectConfigVars is incorrect; the value must be '0' or '1'.";
    const char* kLease = "The CollectionLockLease configuration variable";
    const Case cases[] = {
        {"SMTPServerPort", "65535", port, 65535, ""},
        {"SMTPServerPort", "65536", port, 25, kPortBig},
        {"SMTPServerPort", "25x", port, 25, kPortNaN},
        {"SMTPServerPort", "", port, 25, kPortNaN},
        {"SMTPServerPort", "0", port, 0, ""},
        {"DataFileMax", "abc", max, 500, kMaxNaN},
        {"DataFileMax", "0", max, 0, ""},
        {"DataFileMax", "100000", max, 100000, ""},
        {"ExtendedAudit", "yes", ext, 0, kBool},
        {"ExtendedAudit", "1", ext, 1, ""},
        {"ShutdownServerOnError", "1", down, 1, ""},
        {"ShutdownServerOnError", "2", down, 0, kBool},
        {"CollectionLockLease", "60", lease, 60, ""},
        {"CollectionLockLease", "0", lease, CvS2::kDefaultCollectionLockLease, kLease},
        {"CollectionLockLease", "-5", lease, CvS2::kDefaultCollectionLockLease, kLease},
    };
    for (const Case& c : cases) {
        machine.SetVar(c.name, c.value);
        auto config = Load();
        EXPECT_EQ(c.get(*config), c.expected) << c.name << "=" << c.value;
        if (*c.warning)
            EXPECT_NE(Log().find(c.warning), std::string::npos) << c.name << "=" << c.value << ": " << Log();
        else
            EXPECT_EQ(Log(), "") << c.name << "=" << c.value;
        machine.Sql(std::string("DELETE FROM corvAuditCollectConfigVars WHERE optionname = N'") + c.name + "'");
    }
}

TEST_F(ConfigTest, MailNeedsBothHostAndSender) {
    machine.SetVar("SMTPServerHostName", "mail.example.com");
    EXPECT_FALSE(Load()->IsEmailConfigured());
    machine.SetVar("SMTPSender", "cvs2@example.com");
    auto c = Load();
    EXPECT_TRUE(c->IsEmailConfigured());
    EXPECT_EQ(c->GetSmtpHost(), "mail.example.com");
}

TEST_F(ConfigTest, HolderOfTheOldConfigurationKeepsIt) {
    machine.SetVar("DataFileMax", "10");
    auto old = Load();
    machine.SetVar("DataFileMax", "20");
    auto fresh = Load();
    EXPECT_EQ(old->GetDataFileMax(), 10u);
    EXPECT_EQ(fresh->GetDataFileMax(), 20u);
    // A failed reload leaves the current one current.
    machine.StopServer();
    EXPECT_THROW(CvS2::Config::Reload(instance, *pool), CvException);
    EXPECT_EQ(CvS2::Config::GetCurrent(), fresh);
}

}  // namespace
