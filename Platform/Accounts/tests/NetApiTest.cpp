// The network-management look-ups over simulated machines whose accounts
// the tool vantrel-accounts writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Accounts.h"
#include "Machine.h"
#include "NetApi.h"

using namespace Platform::NetApi;
namespace fs = std::filesystem;

namespace {

// Runs the tool on a machine root; its exit code.
int Tool(const std::string& root, const std::vector<std::string>& args) {
    std::vector<std::string> all{std::string(VANTREL_BIN_DIR) + "/vantrel-accounts", "-root", root};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::u16string> Names(uint8_t* buffer, uint32_t count, bool servers) {
    std::vector<std::u16string> names;
    for (uint32_t i = 0; i < count; ++i)
        names.emplace_back(servers ? reinterpret_cast<SERVER_INFO_101*>(buffer)[i].sv101_name
                                   : reinterpret_cast<GROUP_USERS_INFO_0*>(buffer)[i].grui0_name);
    NetApiBufferFree(buffer);
    return names;
}

// The local machine SQLHOST of domain CORP; DC1 controls CORP; WS2 is a
// computer of CORP; LOCKED refuses look-ups.
class NetApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string patternBuf = (std::filesystem::temp_directory_path() / "netapi-XXXXXX").string();
        char* pattern = patternBuf.data();
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_local = m_dir + "/sqlhost";
        fs::create_directories(m_local);
        setenv("VANTREL_MACHINE_ROOT", m_local.c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "SQLHOST", 1);
        std::ofstream(m_local + "/machines.map") << "DC1 127.0.0.1 " << m_dir << "/dc1\nWS2 127.0.0.2 " << m_dir
                                                << "/ws2\nLOCKED 127.0.0.3 " << m_dir << "/locked\n";
        const std::string dc = m_dir + "/dc1";
        for (auto args : std::vector<std::vector<std::string>>{
                 {"controller", "CORP"}, {"user", "alice"}, {"user", "bob"}, {"group", "Auditors"},
                 {"group", "DBAs"}, {"member", "DBAs", "alice"}, {"member", "Auditors", "bob"}})
            ASSERT_EQ(Tool(dc, args), 0);
        for (auto args : std::vector<std::vector<std::string>>{
                 {"domain", "CORP"}, {"user", "localop"}, {"group", "Administrators"}, {"group", "Ops"},
                 {"member", "Administrators", "CORP\\DBAs"}, {"member", "Ops", "localop"}})
            ASSERT_EQ(Tool(m_local, args), 0);
        ASSERT_EQ(Tool(m_dir + "/ws2", {"domain", "CORP"}), 0);
        ASSERT_EQ(Tool(m_dir + "/locked", {"domain", "CORP"}), 0);
        ASSERT_EQ(Tool(m_dir + "/locked", {"deny", "on"}), 0);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string m_dir;
    std::string m_local;
};

TEST_F(NetApiTest, FindsControllersAndComputers) {
    uint8_t* buffer = nullptr;
    uint32_t read = 0, total = 0;
    ASSERT_EQ(NetServerEnum(nullptr, 101, &buffer, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_DOMAIN_CTRL, u"corp",
                            nullptr),
              NERR_Success);
    EXPECT_EQ(Names(buffer, read, true), std::vector<std::u16string>{u"DC1"});
    // No domain controller: a domain no machine knows.
    EXPECT_EQ(NetServerEnum(nullptr, 101, &buffer, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_DOMAIN_CTRL,
                            u"OTHER", nullptr),
              ERROR_NO_BROWSER_SERVERS_FOUND);
    EXPECT_EQ(read, 0u);
    ASSERT_EQ(NetServerEnum(nullptr, 101, &buffer, MAX_PREFERRED_LENGTH, &read, &total,
                            SV_TYPE_WORKSTATION | SV_TYPE_SERVER, nullptr, nullptr),
              NERR_Success);
    auto names = Names(buffer, read, true);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"SQLHOST", u"DC1", u"WS2", u"LOCKED"}));
    // A domain whose controller is gone: known, with no controller.
    ASSERT_EQ(Tool(m_dir + "/dc1", {"controller", "OLD"}), 0);
    ASSERT_EQ(NetServerEnum(nullptr, 101, &buffer, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_DOMAIN_CTRL, u"CORP",
                            nullptr),
              NERR_Success);
    EXPECT_EQ(total, 0u);
    NetApiBufferFree(buffer);
}

TEST_F(NetApiTest, GroupsOfUsers) {
    uint8_t* buffer = nullptr;
    uint32_t read = 0, total = 0;
    ASSERT_EQ(NetUserGetGroups(u"\\\\DC1", u"ALICE", 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total), NERR_Success);
    EXPECT_EQ(Names(buffer, read, false), std::vector<std::u16string>{u"DBAs"});
    EXPECT_EQ(NetUserGetGroups(u"\\\\DC1", u"nobody", 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total),
              NERR_UserNotFound);
    EXPECT_EQ(NetUserGetGroups(u"\\\\LOCKED", u"alice", 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(NetUserGetGroups(u"\\\\NOWHERE", u"alice", 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total),
              ERROR_BAD_NETPATH);
    // Local groups: directly, and through a global group of the domain.
    ASSERT_EQ(NetUserGetLocalGroups(nullptr, u"localop", 0, LG_INCLUDE_INDIRECT, &buffer, MAX_PREFERRED_LENGTH,
                                    &read, &total),
              NERR_Success);
    EXPECT_EQ(Names(buffer, read, false), std::vector<std::u16string>{u"Ops"});
    ASSERT_EQ(NetUserGetLocalGroups(nullptr, u"CORP\\alice", 0, LG_INCLUDE_INDIRECT, &buffer, MAX_PREFERRED_LENGTH,
                                    &read, &total),
              NERR_Success);
    EXPECT_EQ(Names(buffer, read, false), std::vector<std::u16string>{u"Administrators"});
    ASSERT_EQ(NetUserGetLocalGroups(nullptr, u"CORP\\alice", 0, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total),
              NERR_Success);
    EXPECT_TRUE(Names(buffer, read, false).empty());
    ASSERT_EQ(NetUserGetLocalGroups(nullptr, u"CORP\\bob", 0, LG_INCLUDE_INDIRECT, &buffer, MAX_PREFERRED_LENGTH,
                                    &read, &total),
              NERR_Success);
    EXPECT_TRUE(Names(buffer, read, false).empty());
}

TEST_F(NetApiTest, ToolRefusesBadEdits) {
    EXPECT_EQ(Tool(m_local, {"member", "NoSuchGroup", "alice"}), 1);
    EXPECT_EQ(Tool(m_local, {"frobnicate"}), 1);
    EXPECT_EQ(Tool(m_local, {"deny", "maybe"}), 1);
    EXPECT_EQ(Tool(m_local, {"list"}), 0);
    ASSERT_EQ(Tool(m_local, {"remove-member", "Ops", "LOCALOP"}), 0);
    Platform::Accounts::MachineAccounts accounts;
    ASSERT_TRUE(Platform::Accounts::Load(m_local, accounts));
    EXPECT_EQ(accounts.members.size(), 1u);
}

}  // namespace
