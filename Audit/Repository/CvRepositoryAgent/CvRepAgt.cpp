// cvrepagt: the repository agent's program. Without arguments it runs as a
// service on the service manager's notification protocol; -ns runs it as a
// console program (q ends it, i <file> imports a file), -i <file> imports
// one file and ends. SIGTERM (or SIGINT) stops it in every mode.
//
// Start order: settings, failure mail, the repository manager (servers,
// import pool, CvFTP listener, maintenance), the command server. Stop order
// is the reverse: the command server (its sessions ended) first, then the
// manager, then the settings.
//
// Named CvImport.exe (or cvimport) it is the re-import tool instead.
//
// Exit codes: 0 after a clean stop, 1 when the agent did not come up,
// 2 for an invalid command line, 3 when logging could not be set up,
// 4 when the shut-down failed.
#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "CommandCOMM.h"
#include "CvImport.h"
#include "Email.h"
#include "Logger.h"
#include "LoggingStartup.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryAgentMail.h"
#include "RepositoryCommandSet.h"
#include "RepositoryMgr.h"
#include "RepositoryServerConfigDB.h"
#include "ServiceFrame.h"

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLoggingFailed = 3;
constexpr int kExitShutdownFailed = 4;

constexpr const char* kServiceName = "CvRepAgt";
// The console writes the command port; without it the agent takes the
// console's default.
constexpr WORD kDefaultCommandPort = 19538;
constexpr DWORD kModeWaitMilliseconds = 2000;

}  // namespace

CAuditRepositoryAgentConfig* g_pAgentConfig = nullptr;
CommandCOMMServer* g_AuditCommandServer = nullptr;

namespace {

// What the command sessions ask of the agent, on the process-wide manager
// and settings. The command server runs only while both exist.
class AgentCommandTarget final : public IRepositoryCommandTarget {
public:
    bool IsManagerUp() override { return g_TheRepositoryMgr != nullptr; }
    bool HasSettings() override { return g_pAgentConfig != nullptr; }

    AddRepositoryResult AddRepository(const std::string& repository, const std::string& serverPart) override {
        AutoRef<CSrvObj> server = g_TheRepositoryMgr->FindServer(serverPart.c_str());
        if (!server) return AddRepositoryResult::UnknownServer;
        CAuditRepositoryServerConfigDB* configDb = server->AllocateConfigDB();
        if (!configDb) return AddRepositoryResult::NoConfigDB;
        DWORD status = 0, retain = 0, id = 0;
        char archive[261] = {}, version[261] = {};
        int found = 0;
        AddRepositoryResult result = AddRepositoryResult::NoConfiguration;
        if (configDb->GetRepository(repository.c_str(), status, retain, id, archive, sizeof archive, version,
                                    sizeof version, found) &&
            found)
            result = g_TheRepositoryMgr->AddRepository(server.get(), repository.c_str(), retain, id, archive)
                         ? AddRepositoryResult::Added
                         : AddRepositoryResult::Failed;
        server->ReleaseConfigDB(configDb);
        return result;
    }

    AddServerResult AddRepositoryServer(const std::string& server) override {
        char platform[261] = {}, configDb[261] = {}, login[261] = {}, password[261] = {};
        int done = 0;
        AddServerResult result = AddServerResult::NoSettings;
        if (g_pAgentConfig->GetServer(server.c_str(), platform, sizeof platform, configDb, sizeof configDb, login,
                                      sizeof login, password, sizeof password, done))
            result = g_TheRepositoryMgr->AddRepositoryServer(server.c_str(), login, password, platform, configDb)
                         ? AddServerResult::Added
                         : AddServerResult::Failed;
        WipeSecret(login, sizeof login);
        WipeSecret(password, sizeof password);
        return result;
    }

    int RemoveRepository(const std::string& repository, std::string& refusal) override {
        if (g_TheRepositoryMgr->RemoveRepository(repository.c_str())) return 1;
        refusal = g_TheRepositoryMgr->GetLastMessage();
        return 0;
    }

    int RemoveRepositoryServer(const std::string& server) override {
        return g_TheRepositoryMgr->RemoveRepositoryServer(server.c_str());
    }

    bool IsAllowedRestoreDestination(const std::string& server) override {
        if (g_TheRepositoryMgr->FindServer(server.c_str())) return true;
        std::vector<std::string> destinations;
        if (!g_pAgentConfig || !g_pAgentConfig->GetRestoreDestinations(destinations)) return false;
        for (const std::string& destination : destinations)
            if (strcasecmp(destination.c_str(), server.c_str()) == 0) return true;
        return false;
    }

    int RestoreFromArchive(const std::string& repository, const SYSTEMTIME& from, const SYSTEMTIME& to,
                           const std::string& destinationServer, const std::string& destinationDatabase,
                           const std::string& login, const std::string& password) override {
        CRepositoryMaintenance* maintenance = g_TheRepositoryMgr->GetMaintenance();
        return maintenance && maintenance->RestoreFromArchive(repository.c_str(), from, to, destinationServer.c_str(),
                                                              destinationDatabase.c_str(), login.c_str(),
                                                              password.c_str());
    }

    int TruncateRepository(const std::string& repository, const SYSTEMTIME& before) override {
        CRepositoryMaintenance* maintenance = g_TheRepositoryMgr->GetMaintenance();
        return maintenance && maintenance->TruncateRepository(repository.c_str(), before);
    }

    int ListArchiveFiles(const std::string& repository, const SYSTEMTIME& from, const SYSTEMTIME& to,
                         std::vector<std::string>& present, std::vector<std::string>& missing) override {
        return g_TheRepositoryMgr->ListArchiveFiles(repository.c_str(), from, to, present, missing);
    }
};

AgentCommandTarget g_commandTarget;

void MailFailure(const char* text) { RepAgent::SendMail(text, nullptr, nullptr); }

void DestroyAgentObjects() {
    delete g_AuditCommandServer;
    g_AuditCommandServer = nullptr;
    delete g_TheRepositoryMgr;
    g_TheRepositoryMgr = nullptr;
    delete g_pAgentConfig;
    g_pAgentConfig = nullptr;
}

void SetUpMail() {
    char host[260] = {}, sender[512] = {}, recipients[512] = {}, install[260] = {};
    DWORD port = 0;
    if (!g_pAgentConfig->GetEmailSettings(host, sizeof host, port, sender, sizeof sender, recipients,
                                          sizeof recipients))
        return;
    if (!g_pAgentConfig->GetInsallPath(install, sizeof install)) {
        CvError("Error reading mail settings\n");
        return;
    }
    std::string mailer = install;
    if (!mailer.empty() && mailer.back() != '\\' && mailer.back() != '/') mailer += '\\';
    mailer += kMailerProgram;
    if (!RepAgent::InitMailConfig(host, port, mailer.c_str(), sender, recipients))
        CvError("Error initializing email notifications");
}

// The command server's address and peers from the settings.
void ConfigureCommandPeers(CommandCOMMServer& server) {
    std::string text;
    int found = 0;
    g_pAgentConfig->GetCommandAllowedPeers(text, found);
    ApplyCommandAllowedPeers(server, text.c_str(), found != 0, "repository agent", "consoles and maintenance tools");
}

}  // namespace

int InitializeAgent(void* /*parameter*/) {
    if (g_TheRepositoryMgr) return 1;
    g_pAgentConfig = new (std::nothrow) CAuditRepositoryAgentConfig;
    if (!g_pAgentConfig) {
        CvSysError(ENOMEM, "Allocation failure\n");
        return 0;
    }
    SetUpMail();
    CAuditRepositoryMgr* manager = new (std::nothrow) CAuditRepositoryMgr;
    if (!manager) {
        CvSysError(ENOMEM, "Allocation failure\n");
        DestroyAgentObjects();
        return 0;
    }
    if (!manager->Initialize(g_pAgentConfig)) {
        CvError("Repository Manager Initialization failed\n");
        MailFailure("Repository Manager Initialization failed\n");
        manager->Shutdown();
        delete manager;
        DestroyAgentObjects();
        return 0;
    }
    g_TheRepositoryMgr = manager;

    WORD port = 0;
    if (!g_pAgentConfig->GetCommandPort(port)) {
        CvWarning("The TCPIPCommandPort setting of the repository agent is missing; the command server listens on "
                  "port %u.\n",
                  static_cast<unsigned>(kDefaultCommandPort));
        port = kDefaultCommandPort;
    }
    DWORD address = 0;
    g_pAgentConfig->GetCommandAddress(address);
    g_AuditCommandServer =
        new (std::nothrow) CommandCOMMServer(port, address, RepositoryCommandAllocateObject, &g_commandTarget);
    if (!g_AuditCommandServer) {
        CvError("Allocation Failure\n");
        MailFailure("SYSTEM: Allocation failure\n");
        g_TheRepositoryMgr->Shutdown();
        DestroyAgentObjects();
        return 0;
    }
    ConfigureCommandPeers(*g_AuditCommandServer);
    if (!g_AuditCommandServer->Initialize()) {
        CvError("Command Server failed to initialize\n");
        MailFailure("Command Server failed to initialize\n");
        g_TheRepositoryMgr->Shutdown();
        DestroyAgentObjects();
        return 0;
    }
    DWORD boundIp = 0;
    unsigned short boundPort = 0;
    g_AuditCommandServer->getAddress(&boundIp, &boundPort);
    char addressText[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr bound{boundIp};
    inet_ntop(AF_INET, &bound, addressText, sizeof addressText);
    CvInfo("Command server listening on %s port %u\n", addressText, static_cast<unsigned>(boundPort));
    CvInfo("Repository Import Agent was successfully initialized\n");
    return 1;
}

int ShutdownAgent(void* /*parameter*/) {
    // The command sessions use the manager: they end before it goes.
    if (g_AuditCommandServer) {
        g_AuditCommandServer->Shutdown(1);
        delete g_AuditCommandServer;
        g_AuditCommandServer = nullptr;
    }
    if (g_TheRepositoryMgr) {
        if (!g_TheRepositoryMgr->Shutdown()) {
            CvError("Repository Manager Shutdown failed. An earlier event log entry has the reason.\n");
            MailFailure("Repository Manager Shutdown failed.  An earlier event log entry has the reason.\n");
            return 0;
        }
        delete g_TheRepositoryMgr;
        g_TheRepositoryMgr = nullptr;
    }
    delete g_pAgentConfig;
    g_pAgentConfig = nullptr;
    CvInfo("The Vantrel Repository Import Agent was successfully shut down.\n");
    return 1;
}

namespace {

void PrintUsage() {
    printf("Invalid command-line.\n");
    printf("Usage:\n");
    printf("\t-ns   ## run agent as application\n");
    printf("    -i <intermediate-file>\n");
    fflush(stdout);
}

// A copy of the program named CvImport.exe (or cvimport), in any letter
// case, is the re-import tool.
bool IsCvImportName(const char* program) {
    std::string name = program ? program : "";
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return strcasecmp(name.c_str(), "CvImport.exe") == 0 || strcasecmp(name.c_str(), "cvimport") == 0;
}

// A file argument loses one pair of enclosing double quotes.
std::string Unquoted(const char* text) {
    std::string name = text ? text : "";
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    return name;
}

// Waits the time unless a stop signal comes first; true when one came.
bool PauseOrStop(StopSignals& signals, DWORD milliseconds) { return signals.Wait(milliseconds); }

int ShutdownWithResult(StopSignals& signals) {
    PauseOrStop(signals, kModeWaitMilliseconds);
    if (!ShutdownAgent(nullptr)) {
        printf("Shutdown failure\n");
        fflush(stdout);
        return kExitShutdownFailed;
    }
    return kExitStopped;
}

int RunConsole(ServiceNotifier& notifier, StopSignals& signals) {
    if (!InitializeAgent(nullptr)) {
        printf("Initialization failure\n");
        fflush(stdout);
        return kExitStartFailed;
    }
    notifier.Notify("READY=1\nSTATUS=CvRepAgt running (console)");
    bool inputOpen = true;
    for (;;) {
        std::string line;
        bool stopped = false;
        if (inputOpen && !ReadConsoleLine(signals, line, stopped)) {
            if (stopped) break;
            inputOpen = false;  // no more input: only a stop signal ends the agent
            continue;
        }
        if (!inputOpen) {
            signals.Wait(kInfiniteWait);
            break;
        }
        if (strcasecmp(line.c_str(), "q") == 0) break;
        if (!line.empty() && (line[0] == 'i' || line[0] == 'I')) {
            std::string file;
            if (line.size() == 1) {
                printf("Type File Name:\n<<");
                fflush(stdout);
                if (!ReadConsoleLine(signals, file, stopped)) {
                    if (stopped) break;
                    inputOpen = false;
                    continue;
                }
            } else {
                file = line.size() > 2 ? line.substr(2) : "";
            }
            if (PauseOrStop(signals, kModeWaitMilliseconds)) break;
            if (!file.empty()) g_TheRepositoryMgr->ImportPushFile(file.c_str());
            continue;
        }
        printf("Type q to stop the agent, or i and a file name to import a push file.\n");
        fflush(stdout);
    }
    notifier.Notify("STOPPING=1\nSTATUS=CvRepAgt stopping");
    if (!ShutdownAgent(nullptr)) {
        printf("Shutdown failure\n");
        fflush(stdout);
        return kExitShutdownFailed;
    }
    return kExitStopped;
}

int RunOneFile(StopSignals& signals, const std::string& file) {
    if (!InitializeAgent(nullptr)) {
        printf("Initialization failure\n");
        fflush(stdout);
        return kExitStartFailed;
    }
    if (!PauseOrStop(signals, kModeWaitMilliseconds)) g_TheRepositoryMgr->ImportPushFile(file.c_str());
    return ShutdownWithResult(signals);
}

int RunService(ServiceNotifier& notifier, StopSignals& signals) {
    ServiceFrame frame(notifier, signals, kServiceName);
    if (frame.Start([] { InitializeAgent(nullptr); }) != ServiceFrame::StepResult::Finished || !g_TheRepositoryMgr) {
        CvError("[CVREPAGT] CvRepagtServiceInitialization() failed\n");
        frame.ReportFailure("CvRepAgt failed to start; see the event log");
        return kExitStartFailed;
    }
    frame.ReportRunning();
    if (!frame.WaitForStop()) CvError("The stop signals of the service cannot be read; the agent stops.\n");
    switch (frame.Stop([] { ShutdownAgent(nullptr); })) {
    case ServiceFrame::StepResult::Finished:
        if (!g_TheRepositoryMgr) return kExitStopped;
        CvError("CvRepAgtServiceShutdown() failed; the recovery/monitor thread is still running.\n");
        frame.ReportFailure("CvRepAgt failed to stop; see the event log");
        return kExitShutdownFailed;
    case ServiceFrame::StepResult::TimedOut:
        CvError("CvRepAgtServiceShutdown() failed after 90 seconds to finish initialization.\n");
        return kExitShutdownFailed;
    case ServiceFrame::StepResult::NotStarted:
        break;
    }
    return kExitShutdownFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the mask.
    StopSignals::Block();
    ServiceNotifier notifier;
    if (!InitializeLogging(MessageFileBesideProgram().c_str(), kServiceName, false)) return kExitLoggingFailed;
    logger.Log(LogInformation, "Repository Import Agent starting\n");
    if (IsCvImportName(argv[0])) return CvImportMain(argc, argv);
    StopSignals signals;

    if (argc < 2) return RunService(notifier, signals);
    if (strcasecmp(argv[1], "-i") == 0 && argc >= 3) return RunOneFile(signals, Unquoted(argv[2]));
    if (strcasecmp(argv[1], "-ns") == 0) return RunConsole(notifier, signals);
    PrintUsage();
    return kExitUsage;
}
