// cvaudit: the collection agent's program. Without arguments it runs as a
// service on the service manager's notification protocol; -ns (in any
// letter case) runs it as a console program: C collects now for a server,
// P purges a server's transferred history, Q stops the agent. SIGTERM (or
// SIGINT) stops it in every mode.
//
// Start order: settings, failure mail, the collection manager (servers,
// transfer pool, monitor), the command server. Stop order is the reverse:
// the command server (its sessions ended) first, so that no command reaches
// a manager that is going, then the manager, then the settings.
//
// Exit codes: 0 after a clean stop, 1 when the agent did not come up or the
// command line is invalid, 3 when logging could not be set up, 4 when the
// shut-down failed.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <arpa/inet.h>

#include "AgentMail.h"
#include "AuditCommandSet.h"
#include "AuditAgentConfiguration.h"
#include "CollectionMgr.h"
#include "Logger.h"
#include "LoggingStartup.h"
#include "ServiceFrame.h"
#include "ThreadSession.h"

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 1;
constexpr int kExitLoggingFailed = 3;
constexpr int kExitShutdownFailed = 4;

constexpr const char* kServiceName = "CvAudit";
constexpr const char* kStartFailure = "Corvane Vantrel collection agent initialization failure.\n";

}  // namespace

CAuditAgentConfiguration* g_AgentConfiguration = nullptr;
CvAudit::CAuditCollectionMgr* g_AuditCollectionMgr = nullptr;
CommandCOMMServer* g_AuditCommandServer = nullptr;

namespace {

CvAudit::AuditCommandContext g_commandContext{
    [] { return g_AuditCollectionMgr; },
    [](const char* server, CvAudit::AuditedServerSettings& settings) {
        if (!g_AgentConfiguration) return false;
        char login[129] = {}, password[129] = {}, configDb[129] = {}, platform[65] = {};
        if (!g_AgentConfiguration->GetTargetServer(server, login, sizeof login, password, sizeof password, configDb,
                                                   sizeof configDb, platform, sizeof platform))
            return false;
        settings = {server, login, password, configDb, platform};
        explicit_bzero(password, sizeof password);
        return true;
    }};

// The command server's peers from the settings: absent, loopback only.
void ConfigureCommandPeers(CommandCOMMServer& server) {
    std::string text;
    int found = 0;
    g_AgentConfiguration->GetCommandAllowedPeers(text, found);
    ApplyCommandAllowedPeers(server, text.c_str(), found != 0, "collection agent", "consoles and deployment tools");
}

void StopCommandServer() {
    if (!g_AuditCommandServer) return;
    if (!g_AuditCommandServer->Shutdown(1)) CvError("Failed to shutdown the command server\n");
    delete g_AuditCommandServer;
    g_AuditCommandServer = nullptr;
}

void CleanupAgentGlobals() {
    StopCommandServer();
    delete g_AuditCollectionMgr;
    g_AuditCollectionMgr = nullptr;
    delete g_AgentConfiguration;
    g_AgentConfiguration = nullptr;
}

void SetUpMail(const char* install) {
    char host[260] = {}, sender[512] = {}, recipients[512] = {};
    DWORD port = 0;
    if (!CAuditAgentConfiguration::GetEmailSettings(host, sizeof host, port, sender, sizeof sender, recipients,
                                                    sizeof recipients))
        return;
    std::string mailer = install;
    if (!mailer.empty() && mailer.back() != '\\' && mailer.back() != '/') mailer += '/';
    mailer += kMailerProgram;
    if (!CvAudit::InitMailConfig(host, port, mailer.c_str(), sender, recipients))
        CvError("Error initializing email notifications");
}

// The manager's settings from the agent's registry settings; false when a
// value it cannot do without is missing.
bool ReadSettings(CAuditAgentConfiguration& config, const char* install, CvAudit::CollectionSettings& settings) {
    char queue[kAgentPathSize] = {};
    if (!config.GetPushFileQueuePath(queue)) {
        CvError("[CVAUDIT] GetPushFileQueuePath() FAILED!!!\n");
        return false;
    }
    settings.queueDirectory = queue;
    settings.installDirectory = install;
    DWORD cache = 0;
    settings.cacheSize = CAuditAgentConfiguration::GetCacheSize(cache) ? cache : 201326592;
    for (DWORD index = 0;; ++index) {
        char server[kAgentPathSize] = {}, login[129] = {}, password[129] = {}, configDb[257] = {}, platform[257] = {};
        int done = 0;
        if (!config.EnumerateTargetServers(index, server, sizeof server, login, sizeof login, password,
                                           sizeof password, configDb, sizeof configDb, platform, sizeof platform,
                                           done)) {
            CvError("[CVAUDIT] EnumerateTargetServers() FAILED!!!\n");
            return false;
        }
        if (done) break;
        settings.servers.push_back({server, login, password, configDb, platform});
        std::memset(password, 0, sizeof password);
    }
    return true;
}

int InitializeAgent() {
    if (g_AgentConfiguration || g_AuditCollectionMgr) {
        CvError("Already initialized");
        return 0;
    }
    g_AgentConfiguration = new (std::nothrow) CAuditAgentConfiguration;
    if (!g_AgentConfiguration) {
        CvSysError(ENOMEM, "Allocation failure\n");
        return 0;
    }
    char install[kAgentPathSize] = {};
    if (!CAuditAgentConfiguration::GetInstallDir(install, sizeof install)) {
        CvError("GetInstallDir failed\n");
        CleanupAgentGlobals();
        return 0;
    }
    SetUpMail(install);
    g_AuditCollectionMgr = new (std::nothrow) CvAudit::CAuditCollectionMgr;
    if (!g_AuditCollectionMgr) {
        CvSysError(ENOMEM, "Allocation failure\n");
        CvAudit::SendMail(kStartFailure);
        CleanupAgentGlobals();
        return 0;
    }
    CvAudit::CollectionSettings settings;
    bool read = ReadSettings(*g_AgentConfiguration, install, settings);
    int up = read && g_AuditCollectionMgr->Initialize(settings);
    for (auto& server : settings.servers) std::fill(server.password.begin(), server.password.end(), '\0');
    if (!up) {
        CvError("%s", kStartFailure);
        std::string text = std::string(kStartFailure) + g_AuditCollectionMgr->GetLastErrorText();
        CvAudit::SendMail(text.c_str());
        g_AuditCollectionMgr->Shutdown();
        CleanupAgentGlobals();
        return 0;
    }
    DWORD address = 0;
    WORD port = 0;
    if (!g_AgentConfiguration->GetCommandServerListenPort(address, port)) {
        CvError("Failed to retreive command ip and port\n");
        CvAudit::SendMail(kStartFailure);
        g_AuditCollectionMgr->Shutdown();
        CleanupAgentGlobals();
        return 0;
    }
    g_AuditCommandServer =
        new (std::nothrow) CommandCOMMServer(port, address, CvAudit::AuditCommandAllocateObject, &g_commandContext);
    if (!g_AuditCommandServer) CvError("Allocation Failure\n");
    if (g_AuditCommandServer) ConfigureCommandPeers(*g_AuditCommandServer);
    if (!g_AuditCommandServer || !g_AuditCommandServer->Initialize()) {
        if (g_AuditCommandServer) CvError("Command Server failed to initialize\n");
        CvAudit::SendMail(kStartFailure);
        StopCommandServer();
        g_AuditCollectionMgr->Shutdown();
        CleanupAgentGlobals();
        return 0;
    }
    DWORD boundIp = 0;
    unsigned short boundPort = 0;
    g_AuditCommandServer->getAddress(&boundIp, &boundPort);
    char addressText[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr bound{boundIp};
    inet_ntop(AF_INET, &bound, addressText, sizeof addressText);
    CvInfo("Command server listening on %s port %u\n", addressText, static_cast<unsigned>(boundPort));
    CvInfo("Collection Agent was successfully initialized\n");
    return 1;
}

int ShutdownAgent() {
    int result = 1;
    // Commands use the manager: their sessions end before it goes.
    StopCommandServer();
    if (g_AuditCollectionMgr && !g_AuditCollectionMgr->Shutdown()) {
        CvError("Failed to shutdown the collection manager\n");
        result = 0;
    }
    CleanupAgentGlobals();
    CvInfo("Collection Agent was successfully shutdown\n");
    return result;
}

int Stop(ServiceNotifier& notifier) {
    notifier.Notify("STOPPING=1\nSTATUS=CvAudit stopping");
    return ShutdownAgent() ? kExitStopped : kExitShutdownFailed;
}

int RunConsole(ServiceNotifier& notifier, StopSignals& signals) {
    if (!InitializeAgent()) {
        printf("Initialization failure\n");
        fflush(stdout);
        return kExitStartFailed;
    }
    notifier.Notify("READY=1\nSTATUS=CvAudit running (console)");
    for (;;) {
        printf("Type 'Q' to Quit, or 'C' to collect\n\n>>");
        fflush(stdout);
        std::string line;
        bool stopped = false;
        if (!ReadConsoleLine(signals, line, stopped)) {
            // Without further input only a stop signal ends the agent.
            if (!stopped) signals.Wait(kInfiniteWait);
            break;
        }
        char choice = line.empty() ? '\0' : line[0];
        if (choice == 'q' || choice == 'Q') break;
        if (choice == 'c' || choice == 'C' || choice == 'p' || choice == 'P') {
            bool collect = choice == 'c' || choice == 'C';
            printf(collect ? "Type Server Name:\n<<" : "Type Server Name: \n<<");
            fflush(stdout);
            std::string server;
            if (!ReadConsoleLine(signals, server, stopped)) {
                if (!stopped) signals.Wait(kInfiniteWait);
                break;
            }
            if (collect) {
                if (!g_AuditCollectionMgr->CollectNow(server.c_str())) {
                    printf("Error collecting audit data from %s!\n\n", server.c_str());
                    fflush(stdout);
                }
            } else {
                g_AuditCollectionMgr->ClearCollectionHistory(server.c_str(), "");
            }
        }
    }
    return Stop(notifier);
}

int RunService(ServiceNotifier& notifier, StopSignals& signals) {
    ServiceFrame frame(notifier, signals, kServiceName);
    if (frame.Start([] { InitializeAgent(); }) != ServiceFrame::StepResult::Finished || !g_AuditCollectionMgr) {
        CvError("[CvAudit] CvAuditServiceInitialization() failed\n");
        frame.ReportFailure("CvAudit failed to start; see the event log");
        return kExitStartFailed;
    }
    frame.ReportRunning();
    if (!frame.WaitForStop()) CvError("The stop signals of the service cannot be read; the agent stops.\n");
    int stopped = 0;
    switch (frame.Stop([&stopped] { stopped = ShutdownAgent(); })) {
    case ServiceFrame::StepResult::Finished:
        if (stopped && !g_AuditCollectionMgr) return kExitStopped;
        CvError("CvAuditServiceShutdown() failed\n");
        frame.ReportFailure("CvAudit failed to stop; see the event log");
        return kExitShutdownFailed;
    case ServiceFrame::StepResult::TimedOut:
        CvError("CvAuditServiceShutdown() failed\n");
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
    if (!InitializeLogging(MessageFileBesideProgram().c_str(), "CvAuditAgent", false)) return kExitLoggingFailed;
    logger.Log(LogInformation, "Collection Agent starting\n");
    StopSignals signals;
    if (argc < 2) return RunService(notifier, signals);
    if (strcasecmp(argv[1], "-ns") == 0) return RunConsole(notifier, signals);
    printf("Invalid command-line\n");
    fflush(stdout);
    return kExitUsage;
}
