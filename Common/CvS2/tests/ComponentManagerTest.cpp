// The component manager in this process, with a SELECT auditing component
// of the test's own: the data-file share change moves the files before it
// writes the configuration, and moves them back when the rows cannot be
// written.
#include <gtest/gtest.h>

#include "CvS2ComponentManager.h"
#include "CvS2Config.h"
#include "CvS2Main.h"
#include "CvS2TestSupport.h"
#include "EmailQueue.h"

namespace {

class FakeSelects : public CvS2::Component {
public:
    using Component::Component;
    const char16_t* GetName() const override { return u"Selects"; }
    void Start() override {
        ++starts;
        if (failStart) throw CvAppException("the trace could not be created");
    }
    void Stop(bool) override { ++stops; }
    void Configure() override { ++configures; }
    void ChangeDataDirectory(const Path& from, const Path& to) override {
        moves.push_back(std::string(from) + " -> " + std::string(to));
        if (failMove) throw CvAppException("the files could not be moved");
    }
    bool failStart = false, failMove = false;
    int starts = 0, stops = 0, configures = 0;
    std::vector<std::string> moves;
};

class ComponentManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(machine.StartServer(error)) << error;
        machine.SetVar("DataFileShare", "\\\\old\\share");
        machine.SetVar("DataFileDirectory", "/old");
        CvS2::SetInstallDirectory(TStringToWideString(machine.install()));
        manager.SetComponents(nullptr, &selects);
    }
    void TearDown() override {
        if (manager.IsStarted()) manager.Stop(false);
        CvS2::Config::ClearCurrent();
        machine.StopServer();
    }
    S2Machine machine;
    CvS2::ComponentManager manager;
    FakeSelects selects{manager};
    const std::vector<std::pair<std::string, std::string>> kOld = {{"DataFileDirectory", "/old"},
                                                                   {"DataFileShare", "\\\\old\\share"}};
};

TEST_F(ComponentManagerTest, ShareChangeMovesFirstThenWritesTheRows) {
    manager.Start(u"(local)", true);
    EXPECT_EQ(selects.starts, 1);
    manager.SetDataFileShare(u"\\\\new\\share", u"/new");
    EXPECT_EQ(selects.moves, std::vector<std::string>{"/old -> /new"});
    EXPECT_EQ(machine.Vars(), (std::vector<std::pair<std::string, std::string>>{{"DataFileDirectory", "/new"},
                                                                                {"DataFileShare", "\\\\new\\share"}}));
    EXPECT_EQ(manager.GetCollectionLock().GetCount(), 0);
}

TEST_F(ComponentManagerTest, FailedMoveLeavesTheRowsAndTheLock) {
    manager.Start(u"(local)", true);
    selects.failMove = true;
    EXPECT_EQ(Refusal([&] { manager.SetDataFileShare(u"\\\\new\\share", u"/new"); }), "the files could not be moved");
    EXPECT_EQ(machine.Vars(), kOld);
    EXPECT_EQ(manager.GetCollectionLock().GetCount(), 0);
}

TEST_F(ComponentManagerTest, RowsThatCannotBeWrittenMoveTheFilesBack) {
    machine.Sql("DROP TABLE corvAuditCollectConfigVars");
    machine.Sql("CREATE TABLE corvAuditCollectConfigVars (optionname nvarchar(255), value nvarchar(20))");
    machine.SetVar("DataFileShare", "\\\\old\\share");
    machine.SetVar("DataFileDirectory", "/old");
    manager.Start(u"(local)", true);
    EXPECT_FALSE(Refusal([&] { manager.SetDataFileShare(u"\\\\new\\share", u"/a/directory/name/too/long"); }).empty());
    EXPECT_EQ(selects.moves, (std::vector<std::string>{"/old -> /a/directory/name/too/long",
                                                       "/a/directory/name/too/long -> /old"}));
    EXPECT_EQ(machine.Vars(), kOld);
    EXPECT_EQ(manager.GetCollectionLock().GetCount(), 0);
}

TEST_F(ComponentManagerTest, ComponentFailureIsLoggedOrThrownByTheFlag) {
    selects.failStart = true;
    manager.Start(u"(local)", false);  // goes on without the component
    EXPECT_TRUE(manager.IsStarted());
    EXPECT_TRUE(CvS2::IsEmailSystemRunning());
    manager.Stop(false);
    EXPECT_FALSE(CvS2::IsEmailSystemRunning());
    EXPECT_EQ(selects.stops, 1);
    std::string text = Refusal([&] { manager.Start(u"(local)", true); });
    EXPECT_EQ(text,
              "During Corvane Server Components initialization, one or more components failed to start:\nThe server "
              "component for extended auditing failed to start:\n    the trace could not be created.\n");
    // Refresh reloads and configures.
    manager.RefreshConfig();
    EXPECT_EQ(selects.configures, 1);
}

TEST_F(ComponentManagerTest, MissingAlertTextsStopTheStart) {
    std::filesystem::remove(machine.install() + "/CvAlertMsg.mc");
    std::string text = Refusal([&] { manager.Start(u"(local)", false); });
    EXPECT_EQ(text.rfind("While loading the message library that contains message templates for alerts (", 0), 0u)
        << text;
    EXPECT_FALSE(manager.IsStarted());
}

}  // namespace
