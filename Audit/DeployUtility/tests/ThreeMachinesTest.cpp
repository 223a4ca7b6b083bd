// The whole installation from the command line on three simulated machines,
// driven from a fourth, the administrator's computer ADMIN, where cvdeploy
// runs with the shipped Emplacer.ini and the redistributables:
//
//   SQLHOST    a SQL Server stand-in instance holding the audited database
//              Shop (a live image); cvdeploy --components installs CvServer
//              into it, which starts the server components process CvS2;
//   AGENTHOST  the collection agent, cvdeploy --collectionAgent: the real
//              cvaudit run as the service CvColAgent, which runs the
//              collection task cvexport for "collect now";
//   REPHOST    the repository agent, cvdeploy --repositoryAgent: the real
//              cvrepagt as the service CvRepAgent, importing into the
//              repository database of REPHOST's own stand-in instance.
//
// What the management console would do is done with the shipped scripts,
// the repository maintenance library's configuration functions, the
// deployment library's cipher exports (emplacer-call) and the simulated
// registry (vantrel-reg). The machines reach each other's ports on
// loopback addresses. A T-SQL change on the audited database is collected
// on "collect now" and appears in the repository with its login, time and
// values; standby and live switch every machine; the removal leaves only
// what is kept on purpose: the collection agent's file pool and the
// repository agent's archive of push files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "DB.h"
#include "Des.h"
#include "DeployTestSupport.h"
#include "EmplacerTestSupport.h"
#include "FakeAgent.h"
#include "RoadRig.h"
#include "Services.h"
#include "StandinProcess.h"
#include "Stowkeep.h"

namespace {

namespace fs = std::filesystem;
using DeployTest::Result;
using EmplacerTest::ScopedEnv;

constexpr char kPassword[] = "Three-Pw-1";
constexpr char kInstall[] = "C:\\Program Files\\Corvane\\Vantrel";
constexpr char kSqlPath[] = "C:\\Program Files\\Microsoft SQL Server\\MSSQL";
constexpr char kBinn[] = "C:\\Program Files\\Microsoft SQL Server\\MSSQL\\BINN";
constexpr char kComponents[] = "C:\\Program Files\\Common Files\\Corvane\\Server Components";
constexpr char kRepositoryVersion[] = "2.3.1005.175.0";
constexpr unsigned short kCollectionAgentPort = 19523;

const char kImage[] = R"(database Shop dbid=7 version=8
datafile pages=64
vlf size=64KB count=4
time 2026-12-16T09:00:00
table Accounts clustered=Id
column Accounts Id int notnull
column Accounts Owner varchar(40) null
column Accounts Balance int null
)";

bool Eventually(const std::function<bool()>& condition, int seconds = 240) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
}

// The local time as the repository writes it, "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool Answers(const std::string& address, unsigned short port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The processes of this host whose program lies below a directory: what a
// simulated machine runs from its own files.
std::vector<std::string> ProgramsUnder(const std::string& root) {
    std::vector<std::string> programs;
    DIR* proc = opendir("/proc");
    if (!proc) return programs;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::error_code ec;
        const fs::path exe = fs::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec);
        if (ec) continue;
        const std::string text = exe.string();
        // A zombie's link is gone; a program replaced on disk reads "(deleted)".
        if (text.rfind(root + "/", 0) == 0) programs.push_back(text.substr(root.size()));
    }
    closedir(proc);
    std::sort(programs.begin(), programs.end());
    return programs;
}

// Every file and directory below a machine's drives, as relative paths.
std::set<std::string> DiskTree(const std::string& root) {
    std::set<std::string> entries;
    std::error_code ec;
    const fs::path drives = fs::path(root) / "drives";
    for (auto it = fs::recursive_directory_iterator(drives, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        entries.insert(fs::relative(it->path(), drives).string() + (it->is_directory() ? "/" : ""));
    return entries;
}

std::string Lines(const std::set<std::string>& entries) {
    std::string text;
    for (const std::string& e : entries) text += e + "\n";
    return text;
}

class ThreeMachinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        EmplacerTest::UseProjectOdbcIni();
        DB::SetOdbcDriver("SQL Server");
        for (const char* name : {"ADMIN", "SQLHOST", "AGENTHOST", "REPHOST"}) {
            roots[name] = base + "/" + name;
            fs::create_directories(roots[name]);
        }
        std::string map;
        for (const auto& [name, root] : roots)
            map += name + " " + (name == "AGENTHOST" ? agentAddress : std::string("127.0.0.1")) + " " + root + "\n";
        for (const auto& entry : roots) std::ofstream(entry.second + "/machines.map") << map;
        fs::create_directories(work);
        fs::create_directories(redist);
        // The installation's two keys, with which the console enciphers the
        // agents' credentials and the agents decipher them.
        CreateDesKeyFile(base + "/keys");
        WriteRedistributables();
        PrepareSqlHost();

        // The audited instance and the repository instance.
        Result built = Tool("image-build", {base + "/shop.txt", base + "/image", "--live"});
        ASSERT_EQ(built.exitCode, 0) << built.out;
        const size_t at = built.out.find("description ");
        ASSERT_NE(at, std::string::npos) << built.out;
        const std::string description = built.out.substr(at + 12, built.out.find('\n', at) - at - 12);
        std::string init = "servername SQLHOST\nversion 8\nport 0\ndescription " + description +
                           "\nlogin sa env:THREE_MACHINES_PW master\nlogin clerk env:THREE_MACHINES_PW Shop\n";
        // The server components process connects as a trusted machine
        // administrator, as its service account does.
        if (const passwd* user = getpwuid(getuid())) init += "login-os " + std::string(user->pw_name) + " sysadmin\n";
        ASSERT_TRUE(SqlStandin::Testing::WriteFile(base + "/sqlhost.init", init));
        ASSERT_TRUE(StartAudited(base + "/sqlhost.init")) << audited.Error();
        ASSERT_TRUE(SqlStandin::Testing::WriteFile(
            base + "/rephost.init", "servername REPHOST\nversion 8\nport 0\nlogin sa env:THREE_MACHINES_PW master\n"));
        {
            ScopedEnv name("VANTREL_MACHINE_NAME", "REPHOST");
            ASSERT_TRUE(repository.Start(base + "/rephost-instance", roots["REPHOST"], base + "/rephost.init", 120000,
                                         base + "/rephost.log"))
                << repository.Error();
        }
    }
    void TearDown() override {
        // Whatever a failed step left running.
        for (const char* machine : {"AGENTHOST", "REPHOST"}) {
            Platform::Services::ServiceManager scm;
            if (scm.Open(machine) != 0) continue;
            for (const std::string& service : scm.List()) scm.Stop(service);
        }
        Eventually([&] { return ProgramsUnder(roots["AGENTHOST"]).empty() && ProgramsUnder(roots["REPHOST"]).empty(); },
                   60);
        audited.Stop();
        repository.Stop();
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(base, ec);
        }
    }

    // The audited instance, run as SQLHOST.
    bool StartAudited(const std::string& script = "") {
        ScopedEnv name("VANTREL_MACHINE_NAME", "SQLHOST");
        return audited.Start(base + "/sqlhost-instance", roots["SQLHOST"], script, 600000, base + "/sqlhost.log");
    }

    // A program of the build, run on ADMIN in the working directory.
    Result Tool(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
        DeployTest::Deploy run;
        if (!run.Start(args, work, input, {}, program)) return last = {-1, ""};
        const int code = run.Wait();
        return last = {code, run.Output() + DeployTest::ReadText(work + "/" + program + ".err")};
    }
    Result Deploy(std::vector<std::string> args) {
        args.push_back("--redistributables");
        args.push_back(redist);
        return Tool("cvdeploy", args);
    }
    // A registry value of a machine, written as the console writes it.
    void Set(const std::string& machine, const std::string& key, const std::string& name, const std::string& type,
             const std::string& data) {
        EXPECT_EQ(Tool("vantrel-reg", {"set", "\\\\" + machine + "\\HKLM\\" + key, name, type, data}).exitCode, 0)
            << key << " " << name << ": " << last.out;
    }
    bool HasKey(const std::string& machine, const std::string& key) {
        return Tool("vantrel-reg", {"query", "\\\\" + machine + "\\HKLM\\" + key}).exitCode == 0;
    }
    std::string Export(const std::string& machine) {
        return Tool("vantrel-reg", {"export", "\\\\" + machine + "\\HKLM"}).out;
    }
    // A credential enciphered by the deployment library, as hex digits.
    std::string Cipher(const char* exportName, const std::string& text) {
        Result r = Tool("emplacer-call", {exportName, text, "1"});
        const size_t at = r.out.find("bytes: ");
        EXPECT_NE(at, std::string::npos) << r.out;
        if (at == std::string::npos) return "";
        return r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
    }
    void SetCredentials(const std::string& machine, const std::string& key) {
        Set(machine, key, "Data2", "REG_BINARY", Cipher("KtEncryptUser", "sa"));
        Set(machine, key, "Data1", "REG_BINARY", Cipher("KtEncryptPwd", kPassword));
    }
    // The machine's services as vantrel-machine lists them: name -> its
    // start type and state.
    std::map<std::string, std::string> Services(const std::string& machine) {
        std::map<std::string, std::string> services;
        std::istringstream lines(Tool("vantrel-machine", {"services", machine}).out);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
            if (fields.size() >= 6) services[fields[0]] = fields[2] + " " + fields[3] + " " + fields[5];
        }
        return services;
    }
    std::string ServiceState(const std::string& machine, const std::string& service) {
        auto services = Services(machine);
        auto it = services.find(service);
        return it == services.end() ? "missing" : it->second;
    }
    // A path of a machine's disk as this computer's tools show it.
    std::vector<std::string> List(const std::string& path) {
        Result r = Tool("vantrel-machine", {"ls", path});
        std::vector<std::string> names;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        if (r.exitCode != 0) names = {"<" + r.out + ">"};
        return names;
    }
    bool CvServerLoaded() const {
        return DeployTest::ReadText("/proc/" + std::to_string(audited.Pid()) + "/maps").find("cvserver.dll") !=
               std::string::npos;
    }
    bool StartsWithTheServer() {
        audited.Stop();
        EXPECT_TRUE(StartAudited()) << audited.Error();
        return audited.Log().find("startup procedure sp_CvServer_Start") != std::string::npos;
    }
    std::string Diagnostics() {
        std::string out;
        for (const auto& [name, root] : roots) {
            const std::string log = DeployTest::ReadText(root + "/EventLog/Application.log");
            if (!log.empty()) out += "--- " + name + " event log:\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
        out += "--- CvDeploy.log:\n" + DeployTest::ReadText(work + "/CvDeploy.log");
        return out;
    }

    void WriteRedistributables();
    void PrepareSqlHost();
    void WriteAgentSettings();
    void ConfigureAuditedServer();
    void ConfigureRepository();

    std::string base = EmplacerTest::MakeTempDir("vantrel-3m");
    std::map<std::string, std::string> roots;
    std::string agentAddress = DeployTest::RandomLoopbackAddress();
    std::string work = base + "/work";
    std::string redist = base + "/redist";
    // The repository agent's transfer port, as it says once it listens.
    unsigned short transferPort = 0;
    ScopedEnv rootEnv{"VANTREL_MACHINE_ROOT", base + "/ADMIN"};
    ScopedEnv nameEnv{"VANTREL_MACHINE_NAME", "ADMIN"};
    ScopedEnv keyEnv{"VANTREL_KEY_FILE", base + "/keys"};
    ScopedEnv hostEnv{"VANTREL_SERVICE_HOST", std::string(VANTREL_BIN_DIR) + "/vantrel-service-host"};
    ScopedEnv passwordEnv{"THREE_MACHINES_PW", kPassword};
    ScopedEnv deployPassword{"CVDEPLOY_PASSWORD", kPassword};
    // The agents' waits shortened; their services inherit the setting.
    ScopedEnv agentTimings{"VANTREL_AGENT_TIMINGS", "monitorCycleMs=1000,pollIntervalMs=1000"};
    ScopedEnv repositoryTimings{"VANTREL_REPAGENT_TIMINGS",
                                "pollIntervalMs=1000,pollBackoffMaxMs=2000,recoveryIntervalMs=2000"};
    // The audited instance loads CvServer with dlopen.
    ScopedEnv asan{"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                       ":intercept_tls_get_addr=0"};
    SqlStandin::Testing::StandinProcess audited, repository;
    Result last{0, ""};
};

// The installation files as the build makes them, under their installed
// names, beside the shipped Emplacer.ini; the outside files (the event
// message libraries, the kernel driver) are placeholders.
void ThreeMachinesTest::WriteRedistributables() {
    const std::string bin = VANTREL_BIN_DIR;
    const std::pair<std::string, std::string> programs[] = {
        {bin + "/cvaudit", "cvaudit"},   {bin + "/cvexport", "cvexport"},     {bin + "/cvrepagt", "cvrepagt"},
        {bin + "/blat.exe", "blat.exe"}, {bin + "/cvs2", "CvS2.exe"},         {CVSERVER_LIBRARY, "cvserver.dll"},
        {bin + "/CvAlertMsg.mc", "CvAlertMsg.mc"},
    };
    for (const auto& [from, name] : programs) fs::create_symlink(from, redist + "/" + name);
    for (const char* name : {"CvAlertMsg.dll", "Notelib.dll", "krindle.sys"}) std::ofstream(redist + "/" + name) << name;
    fs::copy_file(EMPLACER_SHIPPED_INI, work + "/Emplacer.ini");
    std::ofstream(base + "/shop.txt") << kImage;
}

// SQLHOST as Windows and SQL Server setup left it.
void ThreeMachinesTest::PrepareSqlHost() {
    Set("SQLHOST", "SOFTWARE\\Microsoft\\MSSQLServer\\Setup", "SQLPath", "REG_SZ", kSqlPath);
    Set("SQLHOST", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot", "REG_SZ", "C:\\WINNT");
    Set("SQLHOST", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "REG_SZ", "C:\\Program Files");
    EXPECT_EQ(Tool("vantrel-machine", {"put", std::string("\\\\SQLHOST\\C$") + (kBinn + 2) + "\\sqlservr.exe"}, "program")
                  .exitCode,
              0)
        << last.out;
    for (const char* dir : {"\\\\SQLHOST\\C$\\WINNT\\SYSTEM32\\DRIVERS", "\\\\SQLHOST\\C$\\LogPool",
                            "\\\\SQLHOST\\C$\\VantrelData"})
        EXPECT_EQ(Tool("vantrel-machine", {"mkdir", dir}).exitCode, 0) << last.out;
}

// The agents' settings that the console writes on their machines.
void ThreeMachinesTest::WriteAgentSettings() {
    const std::string product = "Software\\Corvane\\Vantrel\\1.0";
    const std::string agent = product + "\\CollectionAgent";
    Set("AGENTHOST", product, "InstallDirectory", "REG_SZ", kInstall);
    Set("AGENTHOST", agent, "IntermediatePushFileQueue", "REG_SZ", std::string(kInstall) + "\\FilePool");
    Set("AGENTHOST", agent, "TCPIPCommandPort", "REG_DWORD", std::to_string(kCollectionAgentPort));
    Set("AGENTHOST", agent, "TCPIPCommandIP", "REG_DWORD", std::to_string(inet_addr(agentAddress.c_str())));
    // The administrator's computer sends the commands, from the loopback
    // address.
    Set("AGENTHOST", agent, "CommandAllowedPeers", "REG_SZ", "127.0.0.1");
    const std::string target = agent + "\\TargetServers\\SQLHOST";
    Set("AGENTHOST", target, "ConfigurationDB", "REG_SZ", "corvane");
    Set("AGENTHOST", target, "ServerPlatform", "REG_SZ", "SQL Server");
    SetCredentials("AGENTHOST", target);

    const std::string repAgent = product + "\\RepositoryAgent";
    Set("REPHOST", product, "InstallDirectory", "REG_SZ", kInstall);
    Set("REPHOST", repAgent, "TCPIPListenerPort", "REG_DWORD", "0");
    Set("REPHOST", repAgent, "TCPIPCommandPort", "REG_DWORD", "0");
    Set("REPHOST", repAgent, "TCPIPCommandIP", "REG_DWORD", std::to_string(inet_addr("127.0.0.1")));
    Set("REPHOST", repAgent, "diagnostic", "REG_DWORD", "0");
    Set("REPHOST", repAgent, "CommandAllowedPeers", "REG_SZ", "127.0.0.1");
    // AGENTHOST's connections reach REPHOST from the loopback address.
    Set("REPHOST", repAgent, "TransferSenders", "REG_SZ", "127.0.0.1");
    const std::string server = repAgent + "\\RepositoryServers\\REPHOST";
    Set("REPHOST", server, "ConfigurationDB", "REG_SZ", "corvane");
    Set("REPHOST", server, "ServerPlatform", "REG_SZ", "SQL Server");
    SetCredentials("REPHOST", server);
}

// The audited server with its audited database and the repository, made
// as the console makes them: the shipped script and the configuration rows
// on the audited server, which its server components read when they start;
// the repository maintenance library's functions on the repository server.
void ThreeMachinesTest::ConfigureAuditedServer() {
    {
        DB master("SQLHOST", "master", "sa", kPassword, "Console");
        ASSERT_TRUE(master.isObjectReady()) << master.GetSTMTError();
        ASSERT_EQ(Road::RunScript(master, VANTREL_AUDITSERVERADD_SQL), "");
        Road::AuditedServerSettings settings;
        settings.agentMachine = "AGENTHOST";
        settings.backupPool = "\\\\SQLHOST\\C$\\LogPool";
        // Where the server components leave the audit data files of reads
        // for the collection task.
        settings.dataFileShare = "\\\\SQLHOST\\C$\\VantrelData";
        settings.repositoryName = "REPHOST:reprepo";
        settings.databases = {"Shop"};
        settings.tables = {{"Accounts", "Id"}};
        for (const std::string& row : Road::AuditedServerRows(settings)) ASSERT_EQ(Road::Exec(master, row), "");
    }
    // The site's application login is a user of Shop that writes Accounts.
    DB shop("SQLHOST", "Shop", "sa", kPassword, "Console");
    ASSERT_TRUE(shop.isObjectReady()) << shop.GetSTMTError();
    ASSERT_EQ(Road::Exec(shop, "exec sp_grantdbaccess N'clerk'"), "");
    ASSERT_EQ(Road::Exec(shop, "grant select, insert, update, delete on Accounts to clerk"), "");
}

void ThreeMachinesTest::ConfigureRepository() {
    ASSERT_EQ(CreateRepConfigTables("REPHOST", "corvane", "sa", kPassword, VANTREL_REPSERVERADD_SQL), 1);
    {
        DB master("REPHOST", "master", "sa", kPassword, "Console");
        ASSERT_TRUE(master.isObjectReady()) << master.GetSTMTError();
        ASSERT_EQ(Road::Exec(master, "create database reprepo"), "");
    }
    ASSERT_EQ(CreateRepositoryTables("REPHOST", "reprepo", "sa", kPassword, VANTREL_REPOSITORY_SQL), 1);
    DB config("REPHOST", "corvane", "sa", kPassword, "Console");
    ASSERT_TRUE(config.isObjectReady()) << config.GetSTMTError();
    ASSERT_EQ(AddRepToConfig(&config, "REPHOST", "corvane", 1, "reprepo", 30, (std::string(kInstall) + "\\Archive").c_str(),
                             kRepositoryVersion),
              1);
    int exists = 0;
    ASSERT_EQ(CheckForRepInConfig(&config, "REPHOST", "corvane", "reprepo", &exists), 1);
    EXPECT_EQ(exists, 1);
}

TEST_F(ThreeMachinesTest, DeployAuditSwitchAndRemoveFromTheCommandLine) {
    const std::map<std::string, std::set<std::string>> disksBefore = {
        {"SQLHOST", DiskTree(roots["SQLHOST"])}, {"AGENTHOST", DiskTree(roots["AGENTHOST"])},
        {"REPHOST", DiskTree(roots["REPHOST"])}};
    const std::string sqlRegistryBefore = Export("SQLHOST");

    // 1. The audited server as the console adds it, then its server
    // components.
    {
        SCOPED_TRACE("server components");
        ConfigureAuditedServer();
        if (HasFatalFailure()) return;
        Result r = Deploy({"--target", "SQLHOST", "--server", "SQLHOST", "--components", "--login", "sa"});
        ASSERT_EQ(r.exitCode, 0) << r.out << Diagnostics() << audited.Log();
        EXPECT_NE(r.out.find("- Successfully deployed server components on 'SQLHOST'\n"), std::string::npos) << r.out;
        EXPECT_EQ(List(std::string("\\\\SQLHOST\\C$") + (kBinn + 2)),
                  (std::vector<std::string>{"cvserver.dll", "sqlservr.exe"}));
        const std::vector<std::string> components = List(std::string("\\\\SQLHOST\\C$") + (kComponents + 2));
        for (const char* file : {"CvS2.exe", "CvAlertMsg.mc", "CvAlertMsg.dll", "Notelib.dll"})
            EXPECT_NE(std::find(components.begin(), components.end(), file), components.end()) << file;
        EXPECT_TRUE(HasKey("SQLHOST", "SOFTWARE\\Corvane\\Server Components\\1.0\\Instances\\MSSQLServer"));
        EXPECT_NE(ServiceState("SQLHOST", "krindle").find(" running "), std::string::npos)
            << ServiceState("SQLHOST", "krindle");
        // CvServer runs inside the instance and has started CvS2 from
        // SQLHOST's files.
        EXPECT_TRUE(CvServerLoaded());
        const std::string cvs2 = "/drives/C/Program Files/Common Files/Corvane/Server Components/CvS2.exe";
        EXPECT_TRUE(Eventually([&] {
            auto programs = ProgramsUnder(roots["SQLHOST"]);
            return std::find(programs.begin(), programs.end(), cvs2) != programs.end();
        })) << ::testing::PrintToString(ProgramsUnder(roots["SQLHOST"])) << audited.Log();
    }

    // 2. The repository on REPHOST, as the console makes it.
    {
        SCOPED_TRACE("repository");
        ConfigureRepository();
        if (HasFatalFailure()) return;
    }

    // 3. The agents, their settings written first, as the console does.
    {
        SCOPED_TRACE("agents");
        WriteAgentSettings();
        Result r = Deploy({"--target", "AGENTHOST", "--collectionAgent"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("- Collection agent successfully deployed to 'AGENTHOST'"), std::string::npos) << r.out;
        r = Deploy({"--target", "REPHOST", "--repositoryAgent"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("- Repository agent successfully deployed to 'REPHOST'"), std::string::npos) << r.out;
        EXPECT_TRUE(Eventually([&] { return ServiceState("AGENTHOST", "CvColAgent") == "2 running LocalSystem"; }))
            << ServiceState("AGENTHOST", "CvColAgent") << Diagnostics();
        EXPECT_TRUE(Eventually([&] { return ServiceState("REPHOST", "CvRepAgent") == "2 running LocalSystem"; }))
            << ServiceState("REPHOST", "CvRepAgent") << Diagnostics();
        // The services run the installed programs from their machines' files.
        EXPECT_EQ(ProgramsUnder(roots["AGENTHOST"]),
                  std::vector<std::string>{"/drives/C/Program Files/Corvane/Vantrel/cvaudit"});
        EXPECT_EQ(ProgramsUnder(roots["REPHOST"]),
                  std::vector<std::string>{"/drives/C/Program Files/Corvane/Vantrel/cvrepagt"});
        EXPECT_TRUE(Eventually([&] { return Answers(agentAddress, kCollectionAgentPort); })) << Diagnostics();
        transferPort = Road::AnnouncedPort(roots["REPHOST"], Road::kRepositoryAgentSource, Road::kTransferServerUp, 0,
                                           [] { return true; });
        ASSERT_NE(transferPort, 0) << Diagnostics();
        EXPECT_TRUE(Eventually([&] { return Answers("127.0.0.1", transferPort); })) << Diagnostics();
        // Where the audited database's push files go, as the console
        // writes it once the repository agent is deployed.
        DB master("SQLHOST", "master", "sa", kPassword, "Console");
        ASSERT_TRUE(master.isObjectReady()) << master.GetSTMTError();
        ASSERT_EQ(Road::Exec(master, Road::RepositoryHostRow("127.0.0.1", transferPort)), "");
    }

    // 4. A plain T-SQL change, collected now and imported into the
    // repository with its login, time and values.
    {
        SCOPED_TRACE("audited change");
        const std::string from = LocalTimeText();
        {
            DB clerk("SQLHOST", "Shop", "clerk", kPassword, "Order Entry");
            ASSERT_TRUE(clerk.isObjectReady()) << clerk.GetSTMTError();
            ASSERT_EQ(Road::Exec(clerk, "insert Accounts values (1, 'Avery Lane', 100)"), "");
            ASSERT_EQ(Road::Exec(clerk, "update Accounts set Balance = 250 where Id = 1"), "");
        }
        const std::string to = LocalTimeText();
        // The agent takes the command once it has found its server online.
        Result r{-1, ""};
        ASSERT_TRUE(Eventually([&] { return (r = Deploy({"--target", "AGENTHOST", "--collect", "SQLHOST"})).exitCode == 0; }))
            << r.out << Diagnostics();
        EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;

        // The two changes of the audited table (the repository may also
        // hold events of the server, such as the start of the server
        // components' trace).
        std::vector<Road::RepositoryChange> changes;
        std::string error;
        auto ofAccounts = [&] {
            std::vector<Road::RepositoryChange> rows;
            for (const Road::RepositoryChange& change : changes)
                if (change.table == "Accounts" || change.table == "dbo.Accounts") rows.push_back(change);
            return rows;
        };
        auto imported = [&] {
            DB repo("REPHOST", "reprepo", "sa", kPassword, "Console");
            if (!repo.isObjectReady()) return false;
            changes = Road::RepositoryChanges(repo, error);
            return ofAccounts().size() >= 2;
        };
        ASSERT_TRUE(Eventually(imported, 300)) << error << Diagnostics();
        std::set<std::string> signatures;
        for (const Road::RepositoryChange& change : ofAccounts()) {
            signatures.insert(Road::Signature(change));
            EXPECT_EQ(change.login, "clerk");
            EXPECT_LE(from, change.time.substr(0, 19)) << change.time;
            EXPECT_LE(change.time.substr(0, 19), to) << change.time;
        }
        EXPECT_EQ(signatures, (std::set<std::string>{"Accounts|1|insert|Balance:>100|Id:>1|Owner:>Avery Lane",
                                                     "Accounts|1|update|Balance:100>250"}));
        EXPECT_EQ(ofAccounts().size(), 2u);
    }

    // 5. Standby and live on each machine.
    {
        SCOPED_TRACE("standby");
        Result r = Deploy({"--target", "SQLHOST", "--go", "standby", "--login", "sa"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("- Vantrel components on 'SQLHOST' have been successfully put into standby mode.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(CvServerLoaded());
        EXPECT_TRUE(Eventually([&] { return ProgramsUnder(roots["SQLHOST"]).empty(); }))
            << ::testing::PrintToString(ProgramsUnder(roots["SQLHOST"]));
        for (const auto& [machine, service] : {std::pair<std::string, std::string>{"AGENTHOST", "CvColAgent"},
                                               {"REPHOST", "CvRepAgent"}}) {
            r = Deploy({"--target", machine, "--go", "standby"});
            ASSERT_EQ(r.exitCode, 0) << r.out;
            EXPECT_NE(r.out.find("have been successfully put into standby mode"), std::string::npos) << r.out;
            EXPECT_TRUE(Eventually([&] { return ServiceState(machine, service) == "3 stopped LocalSystem"; }))
                << machine << ": " << ServiceState(machine, service);
            EXPECT_TRUE(Eventually([&] { return ProgramsUnder(roots[machine]).empty(); })) << machine;
        }
        EXPECT_FALSE(StartsWithTheServer()) << "standby left sp_CvServer_Start a startup procedure";
        EXPECT_FALSE(CvServerLoaded());
    }
    {
        SCOPED_TRACE("live");
        Result r = Deploy({"--target", "SQLHOST", "--go", "live", "--login", "sa"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out.find("Failure"), std::string::npos) << r.out;
        EXPECT_TRUE(CvServerLoaded());
        for (const auto& [machine, service] : {std::pair<std::string, std::string>{"AGENTHOST", "CvColAgent"},
                                               {"REPHOST", "CvRepAgent"}}) {
            r = Deploy({"--target", machine, "--go", "live"});
            ASSERT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
            EXPECT_TRUE(Eventually([&] { return ServiceState(machine, service) == "2 running LocalSystem"; }))
                << machine << ": " << ServiceState(machine, service);
        }
        EXPECT_TRUE(StartsWithTheServer()) << "live did not make sp_CvServer_Start a startup procedure";
        EXPECT_TRUE(CvServerLoaded()) << audited.Log();
    }

    // 6. Everything removed, machine by machine.
    {
        SCOPED_TRACE("removal");
        for (const char* machine : {"AGENTHOST", "REPHOST"}) {
            Result r = Deploy({"--target", machine, "--all", "--undeploy"});
            ASSERT_EQ(r.exitCode, 0) << r.out;
            EXPECT_TRUE(Services(machine).empty()) << machine;
            EXPECT_FALSE(HasKey(machine, "Software\\Corvane\\Vantrel\\1.0")) << machine;
            EXPECT_TRUE(Eventually([&] { return ProgramsUnder(roots[machine]).empty(); }))
                << ::testing::PrintToString(ProgramsUnder(roots[machine]));
        }
        Result r = Deploy({"--target", "SQLHOST", "--all", "--undeploy", "--login", "sa"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("- Successfully undeployed server components on 'SQLHOST'\n"), std::string::npos) << r.out;
        EXPECT_FALSE(CvServerLoaded());
        EXPECT_TRUE(Eventually([&] { return ProgramsUnder(roots["SQLHOST"]).empty(); }));
        EXPECT_TRUE(Services("SQLHOST").empty());
        EXPECT_EQ(Export("SQLHOST"), sqlRegistryBefore);
        {
            DB master("SQLHOST", "master", "sa", kPassword, "Console");
            ASSERT_TRUE(master.isObjectReady());
            std::string error;
            EXPECT_TRUE(Road::Query(master, "select name from master..sysobjects where name like '%CvServer%'", &error)
                            .empty())
                << error;
        }

        // What stays: the collection agent's file pool and the repository
        // agent's archive with the push file it imported.
        const std::string install = "Program Files/Corvane/Vantrel/";
        std::set<std::string> expected = disksBefore.at("AGENTHOST");
        for (const std::string& dir : std::vector<std::string>{"C/", "C/Program Files/", "C/Program Files/Corvane/", "C/" + install,
                                       "C/" + install + "FilePool/"})
            expected.insert(dir);
        EXPECT_EQ(Lines(DiskTree(roots["AGENTHOST"])), Lines(expected));
        std::set<std::string> left = DiskTree(roots["REPHOST"]);
        size_t archived = 0;
        for (auto it = left.begin(); it != left.end();)
            if (it->rfind("C/" + install + "Archive/", 0) == 0 && it->back() != '/') {
                ++archived;
                it = left.erase(it);
            } else {
                ++it;
            }
        EXPECT_GE(archived, 1u) << "the imported push file is not in the archive";
        expected = disksBefore.at("REPHOST");
        for (const std::string& dir : std::vector<std::string>{"C/", "C/Program Files/", "C/Program Files/Corvane/", "C/" + install,
                                       "C/" + install + "Archive/"})
            expected.insert(dir);
        EXPECT_EQ(Lines(left), Lines(expected));
        EXPECT_EQ(Lines(DiskTree(roots["SQLHOST"])), Lines(disksBefore.at("SQLHOST")));
    }
}

}  // namespace
