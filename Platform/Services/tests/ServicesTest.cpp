// The service control manager of the simulated machines, with real service
// programs (notify-service) run from a machine's files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "Accounts.h"
#include "Machine.h"
#include "Services.h"
#include "WinRegistry.h"

using namespace Platform::Services;
namespace fs = std::filesystem;
namespace Accounts = Platform::Accounts;

namespace {

// The path as the machine sees it; the fixture puts the real file under drives/C of agent1.
const char kProgram[] = "C:\\Program Files\\Svc\\notify-service";

// Builds two machines in a temporary directory: hosta, which the environment names as this
// computer, and agent1, which is reached by name and holds the services. The programs are real
// processes, so the fixture has to see them end before it removes their files.
class ServiceMachines : public ::testing::Test {
protected:
    ServiceMachines() {
        std::string pattern = (fs::temp_directory_path() / "vantrel-services-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of the
        // string.
        m_base = mkdtemp(pattern.data());
        m_local = m_base + "/hosta";
        m_agent = m_base + "/agent1";
        fs::create_directories(m_local);
        fs::create_directories(m_agent);
        setenv("VANTREL_MACHINE_ROOT", m_local.c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "hosta", 1);
        // HostProgram takes this path first, so the tests use the host from the build directory
        // and not one found by searching.
        setenv("VANTREL_SERVICE_HOST", (std::string(VANTREL_BIN_DIR) + "/vantrel-service-host").c_str(), 1);
        // The temporary stream closes at the end of the statement, so the map is on disk before
        // Open looks up AGENT1.
        std::ofstream(Platform::Machine::MapPath(m_local)) << "AGENT1 127.0.0.9 " << m_agent << "\n";
        m_programDir = m_agent + "/drives/C/Program Files/Svc";
        fs::create_directories(m_programDir);
        // The copy keeps the permission bits, without which Start would refuse the program as not
        // executable.
        fs::copy_file(std::string(VANTREL_BIN_DIR) + "/notify-service", m_programDir + "/notify-service");
        // ASSERT macros return from the function and cannot be used in a constructor, hence
        // EXPECT.
        EXPECT_EQ(m_scm.Open("AGENT1"), 0u);
    }
    ~ServiceMachines() override {
        // Every program still running ends with the test.
        Gate("stop");
        for (const std::string& name : m_scm.List()) {
            ServiceStatus status;
            if (m_scm.Query(name, status) == 0 && status.processId > 0) {
                // Only a running service accepts the stop control; one in a pending state would
                // answer 1061 and is just waited for.
                if (status.state == kRunning) m_scm.Stop(name);
                WaitState(name, kStopped);
            }
        }
        fs::remove_all(m_base);
    }

    void Options(const std::string& text) { std::ofstream(m_programDir + "/notify-service.options") << text; }
    std::string GatePath(const std::string& name) { return m_base + "/gate-" + name; }
    // A gate is a file whose appearance lets a waiting program go on, so the test decides when
    // that happens.
    void Gate(const std::string& name) { std::ofstream(GatePath(name)) << "open"; }

    uint32_t Create(const std::string& name, const std::string& account = "", const char* password = nullptr,
                    uint32_t type = kOwnProcess, const std::string& path = kProgram) {
        ServiceConfig config;
        config.name = name;
        config.displayName = name;
        config.type = type;
        config.programPath = path;
        config.account = account;
        return m_scm.Create(config, password);
    }
    // Waits (generously) for the state; the last state seen.
    uint32_t WaitState(const std::string& name, uint32_t state) {
        ServiceStatus status;
        // At most 1200 rounds of 100 ms, two minutes in all. A failing query returns 0, which is
        // none of the states, so a comparison with the expected state fails.
        for (int i = 0; i < 1200; ++i) {
            if (m_scm.Query(name, status) != 0) return 0;
            if (status.state == state) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return status.state;
    }
    // Loads before it saves, so users added earlier stay. The right is given to the name qualified
    // with AGENT1, the form in which CheckLogon looks it up.
    void User(const std::string& name, const std::string& password, bool right) {
        Accounts::MachineAccounts accounts;
        ASSERT_TRUE(Accounts::Load(m_agent, accounts));
        accounts.users.push_back(name);
        ASSERT_TRUE(Accounts::SetPassword(accounts, name, password));
        if (right) Accounts::AddRight(accounts, Accounts::kServiceLogonRight, "AGENT1\\" + name);
        ASSERT_TRUE(Accounts::Save(m_agent, accounts));
    }
    static bool ProcessAlive(int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        size_t close = text.rfind(')');
        // Unlike the manager's own check, this one takes an unreadable entry as ended. A zombie
        // counts as ended in both.
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }

    std::string m_base, m_local, m_agent, m_programDir;
    ServiceManager m_scm;
};

TEST_F(ServiceMachines, OwnProcessRunsFromTheMachinesFilesAndStops) {
    // The gate holds the program back before it reports ready; without it the start pending state
    // might be over before the test could look.
    Options("--ready-gate " + GatePath("ready"));
    ASSERT_EQ(Create("CvColAgent"), 0u);
    // Both spellings lead to the same directory, so the second is an existing service.
    EXPECT_EQ(Create("cvcolagent"), 1073u);
    ServiceStatus status;
    ASSERT_EQ(m_scm.Query("CvColAgent", status), 0u);
    EXPECT_EQ(status.state, kStopped);
    // Start succeeds once the program has been launched, not once it is ready.
    ASSERT_EQ(m_scm.Start("CvColAgent"), 0u);
    // Start pending until the program reports that it is ready.
    ASSERT_EQ(m_scm.Query("CvColAgent", status), 0u);
    EXPECT_EQ(status.state, kStartPending);
    EXPECT_EQ(m_scm.Stop("CvColAgent"), 1061u);
    Gate("ready");
    ASSERT_EQ(WaitState("CvColAgent", kRunning), kRunning);
    ASSERT_EQ(m_scm.Query("CvColAgent", status), 0u);
    int pid = status.processId;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessAlive(pid));
    std::ifstream out(m_agent + "/notify-service.out");
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    // The program writes its own id, which shows that the status names the program and not its
    // host.
    EXPECT_NE(text.find("pid " + std::to_string(pid) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("root " + m_agent + "\n"), std::string::npos);
    EXPECT_NE(text.find("name AGENT1\n"), std::string::npos);
    EXPECT_EQ(m_scm.Start("CvColAgent"), 1056u);

    ASSERT_EQ(m_scm.Stop("CvColAgent"), 0u);
    ASSERT_EQ(WaitState("CvColAgent", kStopped), kStopped);
    // Waits up to 600 * 100 ms, one minute, for the process itself to go, which is checked apart
    // from the recorded state.
    for (int i = 0; i < 600 && ProcessAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_EQ(m_scm.Stop("CvColAgent"), 1062u);
    EXPECT_EQ(m_scm.Delete("CvColAgent"), 0u);
    EXPECT_EQ(m_scm.Query("CvColAgent", status), 1060u);
    EXPECT_EQ(m_scm.Start("CvColAgent"), 1060u);
    EXPECT_EQ(m_scm.Stop("CvColAgent"), 1060u);
}

TEST_F(ServiceMachines, LogonNeedsTheRightAndThePassword) {
    User("svc", "right-pw", false);
    User("ok", "ok-pw", true);
    // An unknown account is refused at creation, while a missing right or a wrong password comes
    // out only at the start.
    EXPECT_EQ(Create("NoSuchAccount", ".\\nobody", "x"), 1057u);
    ASSERT_EQ(Create("NoRight", ".\\svc", "right-pw"), 0u);
    EXPECT_EQ(m_scm.Start("NoRight"), 1069u);
    ASSERT_EQ(Create("WrongPassword", "AGENT1\\ok", "wrong"), 0u);
    EXPECT_EQ(m_scm.Start("WrongPassword"), 1069u);
    ServiceStatus status;
    ASSERT_EQ(m_scm.Query("WrongPassword", status), 0u);
    EXPECT_EQ(status.state, kStopped);
    // The start type stays as it is and the hash is made anew. The name ".\ok" reaches the same
    // account as "AGENT1\ok" did above.
    ASSERT_EQ(m_scm.ChangeConfig("WrongPassword", 0xFFFFFFFFu, ".\\ok", "ok-pw"), 0u);
    EXPECT_EQ(m_scm.Start("WrongPassword"), 0u);
    EXPECT_EQ(WaitState("WrongPassword", kRunning), kRunning);
    ServiceConfig config;
    ASSERT_EQ(m_scm.GetConfig("WrongPassword", config), 0u);
    // The account is kept as the caller spelled it, not in its qualified form.
    EXPECT_EQ(config.account, ".\\ok");
    // The configuration keeps no password in the clear.
    std::ifstream in(m_agent + "/services/wrongpassword/config");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("ok-pw"), std::string::npos);
}

TEST_F(ServiceMachines, DeletedWhileRunningIsMarkedUntilItStops) {
    ASSERT_EQ(Create("Marked"), 0u);
    ASSERT_EQ(m_scm.Start("Marked"), 0u);
    ASSERT_EQ(WaitState("Marked", kRunning), kRunning);
    // Deleting a running service succeeds but only sets the mark, so the query below still finds
    // it.
    ASSERT_EQ(m_scm.Delete("Marked"), 0u);
    ServiceStatus status;
    ASSERT_EQ(m_scm.Query("Marked", status), 0u);
    EXPECT_TRUE(status.markedForDelete);
    EXPECT_EQ(m_scm.Delete("Marked"), 1072u);
    // The name stays taken until the service is gone, and the answer is 1072 and not 1073.
    EXPECT_EQ(Create("Marked"), 1072u);
    EXPECT_EQ(m_scm.ChangeConfig("Marked", kDemandStart, nullptr, nullptr), 1072u);
    ASSERT_EQ(m_scm.Stop("Marked"), 0u);
    // The loop waits for the query to fail, since removal follows the stop without a further call
    // from the test.
    for (int i = 0; i < 600 && m_scm.Query("Marked", status) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_scm.Query("Marked", status), 1060u);
}

TEST_F(ServiceMachines, DriversAreRecordedAndNeedTheirImage) {
    // Creation does not look for the image file; the start below does and answers 2.
    ASSERT_EQ(Create("krindle", "", nullptr, kKernelDriver, "C:\\WINNT\\system32\\drivers\\krindle.sys"), 0u);
    EXPECT_EQ(m_scm.Start("krindle"), 2u);
    // The directories differ in case from the configured path, so the start works only if the
    // lookup ignores case.
    fs::create_directories(m_agent + "/drives/C/WINNT/System32/Drivers");
    std::ofstream(m_agent + "/drives/C/WINNT/System32/Drivers/krindle.sys") << "driver";
    ASSERT_EQ(m_scm.Start("krindle"), 0u);
    ServiceStatus status;
    ASSERT_EQ(m_scm.Query("krindle", status), 0u);
    EXPECT_EQ(status.state, kRunning);
    // A driver has no process behind it, so the id stays 0 even while it runs.
    EXPECT_EQ(status.processId, 0);
    EXPECT_EQ(m_scm.Start("krindle"), 1056u);
    EXPECT_EQ(m_scm.Stop("krindle"), 0u);
    ASSERT_EQ(m_scm.Query("krindle", status), 0u);
    EXPECT_EQ(status.state, kStopped);
    EXPECT_EQ(m_scm.Delete("krindle"), 0u);
}

// The machine's registry shows each service under
// SYSTEM\\CurrentControlSet\\Services with its image path, as Windows does,
// from its creation until it is deleted.
TEST_F(ServiceMachines, EachServiceHasItsKeyInTheMachinesRegistry) {
    namespace Reg = Platform::Registry;
    // Returns the image path or one of two markers, so that a registry that cannot be reached is
    // told apart from an absent key.
    auto imagePath = [](const char16_t* key) {
        Reg::HKEY root = nullptr, opened = nullptr;
        std::string text = "<none>";
        if (Reg::RegConnectRegistryW(u"AGENT1", Reg::HKEY_LOCAL_MACHINE, &root) != 0) return std::string("<no root>");
        if (Reg::RegOpenKeyExW(root, key, 0, Reg::KEY_READ, &opened) == 0) {
            char16_t buffer[260] = {};
            // The size is in bytes: 260 * 2 - 2 = 518 leaves the last character zero, so the text
            // is terminated whatever the value holds.
            uint32_t type = 0, size = sizeof buffer - 2;
            if (Reg::RegQueryValueExW(opened, u"ImagePath", nullptr, &type, reinterpret_cast<uint8_t*>(buffer),
                                      &size) == 0)
                text = Platform::Machine::Utf16ToUtf8(buffer);
            Reg::RegCloseKey(opened);
        }
        Reg::RegCloseKey(root);
        return text;
    };
    const char16_t* key = u"SYSTEM\\CurrentControlSet\\Services\\krindle";
    EXPECT_EQ(imagePath(key), "<none>");
    ASSERT_EQ(Create("krindle", "", nullptr, kKernelDriver, "C:\\WINNT\\system32\\drivers\\krindle.sys"), 0u);
    EXPECT_EQ(imagePath(key), "C:\\WINNT\\system32\\drivers\\krindle.sys");
    EXPECT_EQ(m_scm.Delete("krindle"), 0u);
    EXPECT_EQ(imagePath(key), "<none>");
}

TEST_F(ServiceMachines, StartTypesAndFailingPrograms) {
    ASSERT_EQ(Create("Failing", "", nullptr, kOwnProcess, "C:\\Program Files\\Svc\\failing"), 0u);
    EXPECT_EQ(m_scm.Start("Failing"), 2u);
    // The same program under another name reads another options file, so only this copy is told to
    // fail.
    fs::copy_file(m_programDir + "/notify-service", m_programDir + "/failing");
    std::ofstream(m_programDir + "/failing.options") << "--fail";
    // Launching works, so the start itself succeeds; the failure shows later in the status.
    ASSERT_EQ(m_scm.Start("Failing"), 0u);
    EXPECT_EQ(WaitState("Failing", kStopped), kStopped);
    ServiceStatus status;
    // The exit code is polled for apart from the state, for up to a minute, so the test does not
    // depend on both being seen at once.
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(m_scm.Query("Failing", status), 0u);
        if (status.exitCode) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status.exitCode, 1067u);
    ASSERT_EQ(m_scm.ChangeConfig("Failing", kDisabled, nullptr, nullptr), 0u);
    // The service must be stopped by now, because a running one would answer 1056 before the start
    // type is looked at.
    EXPECT_EQ(m_scm.Start("Failing"), 1058u);
    ServiceConfig config;
    ASSERT_EQ(m_scm.GetConfig("Failing", config), 0u);
    EXPECT_EQ(config.startType, kDisabled);
    ServiceManager none;
    EXPECT_EQ(none.Open("NOSUCH"), 53u);
}

}  // namespace
