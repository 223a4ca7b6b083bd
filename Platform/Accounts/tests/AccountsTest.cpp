// Passwords, rights and the account look-up of the simulated machines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Accounts.h"
#include "Machine.h"

using namespace Platform::Accounts;
namespace fs = std::filesystem;

namespace {

class Network {
public:
    Network() {
        std::string pattern = (fs::temp_directory_path() / "vantrel-accounts-XXXXXX").string();
        m_base = mkdtemp(pattern.data());
        m_local = m_base + "/hosta";
        fs::create_directories(m_local);
        setenv("VANTREL_MACHINE_ROOT", m_local.c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "hosta", 1);
    }
    ~Network() { fs::remove_all(m_base); }
    std::string Add(const std::string& name) {
        std::string root = m_base + "/" + name;
        fs::create_directories(root);
        std::ofstream(Platform::Machine::MapPath(m_local), std::ios::app) << name << " 127.0.0.9 " << root << "\n";
        return root;
    }
    const std::string& Local() const { return m_local; }

private:
    std::string m_base, m_local;
};

void AddUser(const std::string& root, const std::string& user, const std::string& password, const char* domain = "",
             const char* controller = "") {
    MachineAccounts accounts;
    ASSERT_TRUE(Load(root, accounts));
    if (*domain) accounts.domain = domain;
    if (*controller) accounts.controllerOf = controller;
    accounts.users.push_back(user);
    ASSERT_TRUE(SetPassword(accounts, user, password));
    ASSERT_TRUE(Save(root, accounts));
}

TEST(AccountsTest, PasswordsAreSaltedHashesInAnOwnerOnlyFile) {
    Network net;
    AddUser(net.Local(), "svc", "s3cret!");
    AddUser(net.Local(), "other", "s3cret!");
    MachineAccounts accounts;
    ASSERT_TRUE(Load(net.Local(), accounts));
    ASSERT_EQ(accounts.passwords.size(), 2u);
    EXPECT_EQ(accounts.passwords[0].hash.rfind("$y$", 0), 0u);
    EXPECT_NE(accounts.passwords[0].hash, accounts.passwords[1].hash);
    std::ifstream in(AccountsPath(net.Local()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(AccountsPath(net.Local()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(CheckPassword(accounts, "SVC", "s3cret!"));
    EXPECT_FALSE(CheckPassword(accounts, "svc", "s3cret"));
    EXPECT_FALSE(CheckPassword(accounts, "nobody", "s3cret!"));
    EXPECT_TRUE(LogonUser("", "svc", "s3cret!"));
    EXPECT_TRUE(LogonUser("HOSTA", "svc", "s3cret!"));
    EXPECT_FALSE(LogonUser(".", "svc", "wrong"));
}

TEST(AccountsTest, LookupNamesTheHoldingMachinesAccount) {
    Network net;
    std::string agent = net.Add("AGENT1");
    std::string dc = net.Add("DC1");
    AddUser(net.Local(), "user", "a");
    AddUser(agent, "user", "b", "CORP");
    AddUser(dc, "svc", "c", "", "CORP");
    struct Case {
        const char* machine;
        const char* account;
        uint32_t error;
        const char* qualified;
        std::string root;
    } cases[] = {
        {"AGENT1", ".\\user", 0, "AGENT1\\user", agent},
        {"AGENT1", "user", 0, "AGENT1\\user", agent},
        {"\\\\agent1", "AGENT1\\USER", 0, "AGENT1\\user", agent},
        {"", ".\\user", 0, "HOSTA\\user", net.Local()},
        {"AGENT1", "CORP\\svc", 0, "CORP\\svc", dc},
        {"AGENT1", "CORP\\user", 1332, "", ""},
        {"AGENT1", "OTHER\\user", 1332, "", ""},
        {"AGENT1", ".\\nobody", 1332, "", ""},
        {"NOSUCH", ".\\user", 53, "", ""},
        {"AGENT1", "LocalSystem", 0, "NT AUTHORITY\\SYSTEM", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.account);
        AccountId id;
        EXPECT_EQ(LookupAccountName(c.machine, c.account, id), c.error);
        if (c.error) continue;
        EXPECT_EQ(id.Qualified(), c.qualified);
        EXPECT_EQ(id.root, c.root);
    }
    EXPECT_TRUE(LogonUser("CORP", "svc", "c"));
    EXPECT_TRUE(LogonUser("AGENT1", "user", "b"));
    EXPECT_FALSE(LogonUser("AGENT1", "user", "a"));
}

TEST(AccountsTest, RightsThroughTheTool) {
    Network net;
    AddUser(net.Local(), "svc", "x");
    auto tool = [&](const std::string& args, const std::string& input = "") {
        std::string command = std::string(VANTREL_BIN_DIR) + "/vantrel-accounts -root '" + net.Local() + "' " + args;
        if (!input.empty()) command = "printf '" + input + "\\n' | " + command;
        return std::system(command.c_str());
    };
    EXPECT_EQ(tool("right SeServiceLogonRight 'HOSTA\\svc'"), 0);
    EXPECT_EQ(tool("right SeServiceLogonRight 'HOSTA\\svc'"), 0);
    EXPECT_EQ(tool("password svc", "n3w"), 0);
    EXPECT_NE(tool("password nobody", "n3w"), 0);
    MachineAccounts accounts;
    ASSERT_TRUE(Load(net.Local(), accounts));
    EXPECT_EQ(accounts.rights.size(), 1u);
    EXPECT_TRUE(HasRight(accounts, kServiceLogonRight, "hosta\\SVC"));
    EXPECT_TRUE(CheckPassword(accounts, "svc", "n3w"));
    EXPECT_EQ(tool("remove-right SeServiceLogonRight 'HOSTA\\svc'"), 0);
    ASSERT_TRUE(Load(net.Local(), accounts));
    EXPECT_FALSE(HasRight(accounts, kServiceLogonRight, "HOSTA\\svc"));
}

}  // namespace
