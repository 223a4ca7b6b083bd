// Group membership of Windows users over the simulated machines' accounts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Accounts.h"
#include "NetManage.h"

namespace fs = std::filesystem;
using Platform::Accounts::MachineAccounts;
using Platform::Accounts::Member;

namespace {

// SQLHOST (local, of domain CORP) with local groups; DC1 controls CORP;
// WS2 is a computer of CORP; EMPTYDOM is a domain whose only machine is no
// controller; LOCKED refuses look-ups.
class NetManageTest : public ::testing::Test {
protected:
    // Builds the machines on disk anew for each test: a directory per machine, a map from machine
    // names to those directories, and the accounts saved into them. The environment variables then
    // make sqlhost the local machine.
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/netmanage-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const std::string local = m_dir + "/sqlhost";
        for (const char* d : {"sqlhost", "dc1", "ws2", "orphan", "locked"}) fs::create_directories(m_dir + "/" + d);
        // These settings hold for the whole process and TearDown leaves them in place; the next
        // SetUp overwrites them with its own directory.
        setenv("VANTREL_MACHINE_ROOT", local.c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "SQLHOST", 1);
        FILE* map = fopen((local + "/machines.map").c_str(), "w");
        ASSERT_NE(map, nullptr);
        // A map line holds a machine's name, its address and the directory with its accounts.
        fprintf(map, "DC1 127.0.0.1 %s/dc1\nWS2 127.0.0.2 %s/ws2\nORPHAN 127.0.0.3 %s/orphan\n", m_dir.c_str(),
                m_dir.c_str(), m_dir.c_str());
        fprintf(map, "LOCKDC 127.0.0.4 %s/locked\n", m_dir.c_str());
        fclose(map);
        MachineAccounts dc;
        dc.controllerOf = "CORP";
        dc.users = {"alice", "bob"};
        dc.groups = {"DBAs", "Auditors"};
        // alice is in DBAs and bob is not, which is what separates their results in the Membership
        // test.
        dc.members = {Member{"DBAs", "alice"}, Member{"Auditors", "bob"}};
        ASSERT_TRUE(Platform::Accounts::Save(m_dir + "/dc1", dc));
        MachineAccounts host;
        host.domain = "CORP";
        host.users = {"localop"};
        host.groups = {"Administrators", "Ops"};
        // Administrators holds a domain group, not alice herself, so finding her there takes a
        // second step through the groups of CORP.
        host.members = {Member{"Administrators", "CORP\\DBAs"}, Member{"Ops", "localop"}};
        ASSERT_TRUE(Platform::Accounts::Save(local, host));
        MachineAccounts ws;
        ws.domain = "CORP";
        ASSERT_TRUE(Platform::Accounts::Save(m_dir + "/ws2", ws));
        MachineAccounts orphan;
        // The machine names a domain but controls none, so EMPTYDOM is known and yet has no
        // controller to be found.
        orphan.domain = "EMPTYDOM";
        ASSERT_TRUE(Platform::Accounts::Save(m_dir + "/orphan", orphan));
        MachineAccounts locked;
        locked.controllerOf = "SECRET";
        locked.users = {"carol"};
        // The refusal applies to look-ups of accounts; the machine can still be found as the
        // controller of SECRET.
        locked.deny = true;
        ASSERT_TRUE(Platform::Accounts::Save(m_dir + "/locked", locked));
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The root of the temporary tree; the machines' directories lie directly below it.
    std::string m_dir;
};

TEST_F(NetManageTest, Construction) {
    // A default-constructed object stands for no domain and says so through isValid instead of
    // throwing.
    const corvNetManage::Domain invalid;
    EXPECT_FALSE(invalid.isValid());
    // The computer's own name, in any case, is a computer object.
    const corvNetManage::Domain own("sqlhost", false);
    EXPECT_TRUE(own.isComputer());
    // For a computer the controller is the computer itself, spelled as the caller gave it, behind
    // two backslashes. For CORP below it is the machine that was found, DC1.
    EXPECT_EQ(own.getController(), u"\\\\sqlhost");
    const corvNetManage::Domain corp("CORP", false);
    EXPECT_FALSE(corp.isComputer());
    EXPECT_EQ(corp.getController(), u"\\\\DC1");
    // A computer of the local domain, found after the controller look-up failed.
    const corvNetManage::Domain ws("ws2", false);
    EXPECT_TRUE(ws.isComputer());
    EXPECT_EQ(ws.getController(), u"\\\\ws2");
    // Both names fail in the constructor but at different stages: no machine belongs to NOWHERE,
    // so the enumeration fails with a code, while EMPTYDOM has a machine and no controller, which
    // is reported with code 0.
    struct Failure {
        const char* name;
        const char* message;
        uint32_t code;
    } failures[] = {
        {"NOWHERE", "NetServerEnum failed", 6118},
        {"EMPTYDOM", "No domain controller found", 0},
    };
    for (const Failure& f : failures) {
        try {
            // Resolving happens in the constructor, so a name that cannot be resolved leaves no
            // object behind; the next line is reached just when the expected exception is missing.
            corvNetManage::Domain d(f.name, false);
            ADD_FAILURE() << f.name << " resolved";
        } catch (const corvNetManage::Exception& e) {
            EXPECT_STREQ(e.GetMessage(), f.message) << f.name;
            EXPECT_EQ(e.getErrCode(), f.code) << f.name;
        }
    }
}

TEST_F(NetManageTest, Membership) {
    const corvNetManage::Domain corp("CORP", false);
    const corvNetManage::Domain host("SQLHOST", true);
    // The part before the backslash must fit the object asked. The computer object answers for
    // BUILTIN and SQLHOST groups but not for CORP\DBAs, the domain object the other way round. A
    // group that does not fit, or is unknown, gives false and no exception. For instance, alice is
    // in BUILTIN\Administrators because that group holds CORP\DBAs and she is in DBAs; bob is in
    // Auditors alone, so he is not.
    struct Case {
        const corvNetManage::Domain* domain;
        const char* group;
        const char* user;
        bool member;
    } cases[] = {
        {&corp, "CORP\\DBAs", "CORP\\alice", true},
        {&corp, "corp\\dbas", "CORP\\ALICE", true},       // without regard to case
        {&corp, "CORP\\Auditors", "CORP\\alice", false},
        {&corp, "CORP\\NoSuchGroup", "CORP\\alice", false},  // an unknown group
        {&corp, "OTHER\\DBAs", "CORP\\alice", false},     // another domain's group, no call
        {&corp, "BUILTIN\\Administrators", "CORP\\alice", false},
        {&corp, "DBAs", "CORP\\alice", false},            // a group without a domain part
        {&host, "BUILTIN\\Administrators", "CORP\\alice", true},  // through the domain's DBAs
        {&host, "SQLHOST\\Administrators", "CORP\\alice", true},
        {&host, "BUILTIN\\Administrators", "CORP\\bob", false},
        {&host, "SQLHOST\\Ops", "SQLHOST\\localop", true},  // a local account by its name alone
        {&host, "CORP\\DBAs", "CORP\\alice", false},        // a domain group on a computer object
        {&host, "Ops", "SQLHOST\\localop", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.domain->checkGroupMemebership(c.group, c.user), c.member) << c.group << " " << c.user;
}

TEST_F(NetManageTest, LookupFailuresThrow) {
    const corvNetManage::Domain corp("CORP", false);
    try {
        // An unknown user throws, whereas an unknown group merely gives false, so callers have to
        // be ready for both outcomes.
        corp.checkGroupMemebership("CORP\\DBAs", "CORP\\nobody");
        ADD_FAILURE() << "an unknown user was looked up";
    } catch (const corvNetManage::Exception& e) {
        EXPECT_STREQ(e.GetMessage(), "NetUserGetGroups failed");
        // The code tells an unknown user, 2221, from the refused look-up below, 5.
        EXPECT_EQ(e.getErrCode(), 2221u);
    }
    const corvNetManage::Domain secret("SECRET", false);
    // Construction succeeds although the controller refuses look-ups; the refusal shows at the
    // first membership check.
    EXPECT_EQ(secret.getController(), u"\\\\LOCKDC");
    try {
        secret.checkGroupMemebership("SECRET\\x", "SECRET\\carol");
        ADD_FAILURE() << "a refusing controller answered";
    } catch (const corvNetManage::Exception& e) {
        EXPECT_STREQ(e.GetMessage(), "NetUserGetGroups failed");
        EXPECT_EQ(e.getErrCode(), 5u);  // access denied
    }
}

}  // namespace
