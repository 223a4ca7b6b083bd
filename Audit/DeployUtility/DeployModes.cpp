#include "DeployModes.h"

#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CommandCOMMClient.h"
#include "ConsoleSecret.h"
#include "CvException.h"
#include "CvFormat.h"
#include "DB.h"
#include "DeployTexts.h"
#include "Emplacer.h"
#include "RuntimeHelpers.h"
#include "StringUtil.h"
#include "Win32/RegistryKey.h"

namespace {

// What differs between the two agents' deployment.
struct AgentKind {
    const char* section;
    const char* extraDirectory;
    const char* service;
    const char* program;
    const char* deploying;
    const char* copyFailed;
    const char* loadFailed;
    const char* deployed;
    const char* undeploying;
    const char* unloadFailed;
    const char* removeFailed;
    const char* undeployed;
};

const AgentKind kCollectionAgent = {
    "CAgentFiles",
    "FilePool",
    "CvColAgent",
    "cvaudit",
    "Deploying collection agent on '%s', install dir: '%s'\n",
    "Error: Failed to copy the collection agent service files.\n",
    "Error: Failed to load the collection agent service on machine.\n",
    "Collection agent successfully deployed to '%s', install dir: '%s'\n",
    "Undeploying collection agent on '%s', install dir: '%s'\n",
    "Failed to unload the collection agent service.",
    "Error: Failed to remove the collection agent files.\n",
    "Collection agent successfully undeployed from '%s'\n",
};

const AgentKind kRepositoryAgent = {
    "RAgentFiles",
    "Archive",
    "CvRepAgent",
    "cvrepagt",
    "Deploying repository agent on '%s', install dir: '%s'\n",
    "Error: Failed to copy repository agent files.\n",
    "Error: Failed to load the repository agent service on machine.\n",
    "Repository agent successfully deployed to '%s', install dir: '%s'\n",
    "Undeploying repository agent on '%s', install dir: '%s'\n",
    "Error: Failed to unload the repository agent service on machine.\n",
    "Error: Failed to remove repository agent files.\n",
    "Repository agent successfully undeployed from '%s'\n",
};

constexpr int32_t kTrue = -1;
constexpr int kNameChars = 512;
constexpr size_t kAnswerChars = 1023;
constexpr int32_t kCvServerError = 20001;
constexpr int32_t kComponentsNotStarted = -110;

bool DeployAgent(const AgentKind& kind, const std::string& target, const std::string& targetInstallDirectory,
                 const std::string& installDirectory, bool undeploy) {
    const char* machine = target.c_str();
    if (!undeploy) {
        LogAndPrint(kind.deploying, machine, targetInstallDirectory.c_str());
        if (KtCopyFiles(kind.section, targetInstallDirectory.c_str(), kTrue, kTrue) != kTrue) {
            PrintDeployError(kind.copyFailed);
            return false;
        }
        KtCreateDir((targetInstallDirectory + kind.extraDirectory).c_str());
        const std::string program = installDirectory + kind.program;
        if (KtLoadService(kind.service, kind.service, machine, program.c_str(), "", "") != 0) {
            PrintDeployError(kind.loadFailed);
            return false;
        }
        LogAndPrint(kind.deployed, machine, targetInstallDirectory.c_str());
        return true;
    }
    LogAndPrint(kind.undeploying, machine, targetInstallDirectory.c_str());
    if (KtUnloadService(kind.service, machine) != kTrue) {
        PrintDeployError(kind.unloadFailed);
        return false;
    }
    if (KtRemoveFiles(kind.section, targetInstallDirectory.c_str()) != kTrue) {
        PrintDeployError(kind.removeFailed);
        return false;
    }
    LogAndPrint(kind.undeployed, machine);
    return true;
}

std::string WithBackslash(std::string directory) {
    if (!directory.empty() && directory.back() != '\\' && directory.back() != '/') directory += '\\';
    return directory;
}

// A line from standard input, without its line break.
bool ReadAnswer(std::string& line) {
    std::vector<char> buffer(kAnswerChars + 2, '\0');
    if (std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin) == nullptr) return false;
    size_t length = std::strcspn(buffer.data(), "\r\n");
    if (buffer[length] == '\0' && length == buffer.size() - 1) {
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        }
    }
    line.assign(buffer.data(), length > kAnswerChars ? kAnswerChars : length);
    WipeSecret(buffer.data(), buffer.size());
    return true;
}

// The statement alone, its results read to the end. False with the
// connection's error kept.
bool Execute(DB& db, const char* statement) {
    SQLHSTMT stmt = db.hstmt[0];
    bool ok = db.SQLSuccess(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement)), SQL_NTS),
                            stmt) != 0;
    if (ok) {
        SQLRETURN rc;
        while ((rc = SQLMoreResults(stmt)) != SQL_NO_DATA) {
            if (!db.SQLSuccess(rc, stmt)) {
                ok = false;
                break;
            }
        }
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    return ok;
}

bool UnloadServerComponents(DB& db) {
    SQLHSTMT stmt = db.hstmt[0];
    SQLINTEGER status = 0;
    SQLLEN indicator = 0;
    if (!db.SQLSuccess(SQLBindParameter(stmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &status, 0,
                                        &indicator),
                       stmt)) {
        LogAndPrint("SQLBindParameter() failed, Native Error: %s\n", db.GetSTMTError());
        return false;
    }
    if (!Execute(db, "{? = call master..xp_CvServer_Load ( 0 )}") && db.GetNativeError() != kCvServerError) {
        LogAndPrint("Failure executing 'exec master..xp_CvServer_Load 0', Native Error: %s\n", db.GetSTMTError());
        return false;
    }
    if (status != 0 && status != kComponentsNotStarted) {
        LogAndPrint("Failed to unload server components. 'xp_CvServer_Load' returned a failure, Native Error: %s\n",
                    db.GetSTMTError());
        return false;
    }
    // CvServer's threads end in their own time before the library goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    bool ok = true;
    if (!Execute(db, "dbcc cvserver(free)")) {
        LogAndPrint("Failure executing 'dbcc cvserver(free)', Native Error: %s\n", db.GetSTMTError());
        ok = false;
    }
    if (!Execute(db, "sp_procoption 'sp_CvServer_Start', 'startup', 'false'")) {
        LogAndPrint("Failure executing 'sp_procoption 'sp_CvServer_Start', 'startup', 'false'', Native Error: %s\n",
                    db.GetSTMTError());
        ok = false;
    }
    return ok;
}

bool LoadServerComponents(DB& db) {
    bool ok = true;
    if (!Execute(db, "sp_procoption 'sp_CvServer_Start', 'startup', 'true'")) {
        LogAndPrint("Failure executing 'sp_procoption 'sp_CvServer_Start', 'startup', 'true'', Native Error: %s\n",
                    db.GetSTMTError());
        ok = false;
    }
    if (!Execute(db, "exec master..sp_CvServer_Start")) {
        if (db.GetNativeError() == kCvServerError) {
            LogAndPrint("Warning while executing 'exec master..sp_CvServer_Start', Native Error: %s\n",
                        db.GetSTMTError());
        } else {
            LogAndPrint("Failure executing 'exec master..sp_CvServer_Start', Native Error: %s\n", db.GetSTMTError());
            ok = false;
        }
    }
    return ok;
}

// Stops (standby) or starts (live) an agent's service and sets its start
// type; false when a warning was printed.
bool SwitchAgent(const char* service, const std::string& target, bool standby) {
    const char* machine = target.c_str();
    bool clean = true;
    if (standby) {
        if (KtStopService(service, machine) != kTrue) {
            LogAndPrint("Warning: Failed to stop the '%s' service on '%s'\n", service, machine);
            clean = false;
        }
        if (KtChangeStartType(machine, service, 3) != kTrue) {
            LogAndPrint("Warning: Failed to reset the '%s' service on '%s' to manual start.\n", service, machine);
            clean = false;
        }
    } else {
        if (KtStartService(service, machine) != kTrue) {
            LogAndPrint("Warning: Failed to start the '%s' service on '%s'\n", service, machine);
            clean = false;
        }
        if (KtChangeStartType(machine, service, 2) != kTrue) {
            LogAndPrint("Warning: Failed to reset the '%s' service on '%s' to automatic start.\n", service, machine);
            clean = false;
        }
    }
    return clean;
}

}  // namespace

ServerRecord::~ServerRecord() { WipeString(m_password); }

void LogAndPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    WriteToLog(text.c_str());
    std::printf("- %s", text.c_str());
    std::fflush(stdout);
}

void PrintDeployError(const char* text) {
    // Room for the library's longest texts; KtGetUserMsgEx cuts where a
    // character ends.
    char userText[4096] = {};
    KtGetUserMsgEx(userText, sizeof userText);
    std::printf("Error: %s\n\tSystem Error: %s\n", text, userText);
    std::fflush(stdout);
}

bool DeployCollectionAgent(const std::string& target, const std::string& targetInstallDirectory,
                           const std::string& installDirectory, bool undeploy) {
    return DeployAgent(kCollectionAgent, target, targetInstallDirectory, installDirectory, undeploy);
}

bool DeployRepositoryAgent(const std::string& target, const std::string& targetInstallDirectory,
                           const std::string& installDirectory, bool undeploy) {
    return DeployAgent(kRepositoryAgent, target, targetInstallDirectory, installDirectory, undeploy);
}

bool DeployServerComponents(const ServerRecord& server, bool undeploy) {
    const std::string name = server.GetServer(), login = server.GetLogin();
    std::string password = server.GetPassword();
    struct Wipe {
        std::string& text;
        ~Wipe() { WipeString(text); }
    } wipe{password};
    if (!undeploy) {
        LogAndPrint("Deploying server components on '%s'\n", name.c_str());
        if (KtInstallServer(name.c_str(), login.c_str(), password.c_str()) != 0) {
            PrintDeployError("Error: Failed to install server side components\n");
            return false;
        }
        LogAndPrint("Successfully deployed server components on '%s'\n", name.c_str());
        return true;
    }
    LogAndPrint("Undeploying server components on '%s'\n", name.c_str());
    if (KtUnInstallServer(name.c_str(), login.c_str(), password.c_str()) != 0) {
        PrintDeployError("Error: Failed to uninstall server side components\n");
        return false;
    }
    LogAndPrint("Successfully undeployed server components on '%s'\n", name.c_str());
    return true;
}

bool ReadInstalledComponents(const DeploySettings& settings, InstalledComponents& installed) {
    installed = InstalledComponents{};
    const std::u16string machine = TStringToWideString(settings.target);
    Win32::RegistryKey root;
    try {
        root.Connect(settings.target.empty() ? nullptr : machine.c_str(), HKEY_LOCAL_MACHINE);
    } catch (const Win32::Exception& e) {
        LogAndPrint("RegConnectRegistry() failed, error code - %d\n", static_cast<int>(e.GetCode()));
        return false;
    }
    try {
        // A machine without the agents' key may still hold server
        // components: they have a key of their own.
        Win32::RegistryKey vantrel;
        if (vantrel.OpenIfExists(root, u"SOFTWARE\\Corvane\\Vantrel\\1.0", KEY_READ)) {
            std::string directory;
            try {
                if (!vantrel.QueryString("InstallDirectory", &directory, false)) {
                    LogAndPrint("RegQueryValueEx() failed, error code - %d\n", 2);
                    return false;
                }
            } catch (const Win32::Exception& e) {
                LogAndPrint("RegQueryValueEx() failed, error code - %d\n", static_cast<int>(e.GetCode()));
                return false;
            }
            if (directory.size() > static_cast<size_t>(kNameChars)) {
                LogAndPrint("RegQueryValueEx() failed, error code - %d\n", 234);
                return false;
            }
            installed.installDirectory = directory;
            Win32::RegistryKey agent;
            installed.collectionAgent = agent.OpenIfExists(vantrel, u"CollectionAgent", KEY_READ);
            Win32::RegistryKey repository;
            installed.repositoryAgent = repository.OpenIfExists(vantrel, u"RepositoryAgent", KEY_READ);
        }
        Win32::RegistryKey instances;
        if (instances.OpenIfExists(root, u"SOFTWARE\\Corvane\\Server Components\\1.0\\Instances", KEY_READ)) {
            std::string name;
            for (DWORD index = 0; instances.EnumKey(index, &name, nullptr); ++index) {
                if (name.size() > static_cast<size_t>(kNameChars)) continue;
                const std::string machineName = settings.target.empty() ? GetComputerName() : settings.target;
                const std::string server =
                    strcasecmp(name.c_str(), "MSSQLServer") == 0 ? machineName : machineName + "\\" + name;
                installed.servers.push_back(ServerCredentials(settings, server));
            }
        }
    } catch (const Win32::Exception& e) {
        LogAndPrint("RegOpenKey() failed, error code - %d\n", static_cast<int>(e.GetCode()));
        return false;
    }
    return true;
}

bool RemoveAllComponents(const DeploySettings& settings) {
    InstalledComponents installed;
    if (!ReadInstalledComponents(settings, installed)) return false;
    bool failed = false;
    for (const ServerRecord& server : installed.servers) {
        if (!DeployServerComponents(server, true)) {
            LogAndPrint("Error: CvDeploy failed to uninstall the server components from server '%s'\n",
                        server.GetServer().c_str());
            failed = true;
        }
    }
    const std::string installDirectory = WithBackslash(installed.installDirectory);
    const std::string targetDirectory = TargetInstallDirectory(settings.target, installDirectory, GetComputerName());
    if (installed.collectionAgent && !DeployCollectionAgent(settings.target, targetDirectory, installDirectory, true)) {
        LogAndPrint("Error: CvDeploy failed to uninstall the collection agent on '%s'\n", settings.target.c_str());
        failed = true;
    }
    if (installed.repositoryAgent && !DeployRepositoryAgent(settings.target, targetDirectory, installDirectory, true)) {
        LogAndPrint("Error: CvDeploy failed to uninstall the repository agent on '%s'\n", settings.target.c_str());
        failed = true;
    }
    if (failed) return false;
    const std::u16string machine = TStringToWideString(settings.target);
    Win32::RegistryKey root;
    try {
        root.Connect(settings.target.empty() ? nullptr : machine.c_str(), HKEY_LOCAL_MACHINE);
    } catch (const Win32::Exception&) {
        LogAndPrint("Warning: CvDeploy failed to connect to the registry on '%s'\n", settings.target.c_str());
        return true;
    }
    try {
        root.DeleteTree(u"SOFTWARE\\Corvane\\Vantrel\\1.0");
    } catch (const Win32::Exception&) {
        LogAndPrint("Warning: CvDeploy failed to remove the 'HKLM\\SOFTWARE\\Corvane\\Vantrel\\1.0' registry key on '%s'\n",
                    settings.target.c_str());
    }
    return true;
}

bool SwitchServerComponents(const ServerRecord& server, bool standby) {
    const std::string name = server.GetServer(), login = server.GetLogin();
    std::string password = server.GetPassword();
    DB db(name.c_str(), "master", login.c_str(), password.c_str(), nullptr);
    WipeString(password);
    if (!db.isObjectReady()) {
        LogAndPrint("Failed to connect to '%s' as '%s'. Native Error: %s\n", name.c_str(), login.c_str(),
                    db.GetSTMTError());
        return false;
    }
    if (standby) {
        LogAndPrint("Unload server components for server %s\n", name.c_str());
        return UnloadServerComponents(db);
    }
    LogAndPrint("Load server components for server %s\n", name.c_str());
    return LoadServerComponents(db);
}

bool SetStandbyOrLive(const DeploySettings& settings, bool standby) {
    const char* target = settings.target.c_str();
    InstalledComponents installed;
    if (!ReadInstalledComponents(settings, installed)) {
        LogAndPrint("Error: Failed to enumerate Vantrel components on %s\n", target);
        return false;
    }
    bool clean = true;
    if (standby) {
        LogAndPrint("Putting Vantrel components on '%s' into standby mode.\n", target);
        for (const ServerRecord& server : installed.servers) {
            if (!SwitchServerComponents(server, true)) {
                LogAndPrint("Warning: Failed to unload server side components on %s\n", server.GetServer().c_str());
                clean = false;
            }
        }
        if (installed.collectionAgent) {
            LogAndPrint("Stop the Vantrel Collection Agent service on '%s'\n", target);
            clean = SwitchAgent(kCollectionAgent.service, settings.target, true) && clean;
        }
        if (installed.repositoryAgent) {
            LogAndPrint("Stop the Vantrel Repository Agent service on '%s'\n", target);
            clean = SwitchAgent(kRepositoryAgent.service, settings.target, true) && clean;
        }
        if (clean) LogAndPrint("Vantrel components on '%s' have been successfully put into standby mode.\n", target);
        return true;
    }
    LogAndPrint("Bring Vantrel components on '%s' online.\n", target);
    for (const ServerRecord& server : installed.servers) {
        if (!SwitchServerComponents(server, false))
            LogAndPrint("Warning: Failed to start server side components on %s\n", server.GetServer().c_str());
    }
    if (installed.collectionAgent) {
        LogAndPrint("Start the Vantrel Collection Agent service on '%s'\n", target);
        SwitchAgent(kCollectionAgent.service, settings.target, false);
    }
    if (installed.repositoryAgent) {
        LogAndPrint("Start the Vantrel Repository Agent service on '%s'\n", target);
        SwitchAgent(kRepositoryAgent.service, settings.target, false);
    }
    return true;
}

bool SendCollectNow(const std::string& server, unsigned short port) {
    return SendCollectNow(server.substr(0, server.find('\\')), server, port);
}

bool SendCollectNow(const std::string& agentMachine, const std::string& server, unsigned short port) {
    const std::string host = agentMachine.substr(0, kNameChars);
    CommandCOMMClient client;
    if (!client.Connect(host.c_str(), port)) {
        LogAndPrint("Failed to establish a tcpip connection with '%s' on port %d\n", server.c_str(), port);
        return false;
    }
    if (!client.Send(CMD_COLLECT_NOW, server.data(), static_cast<uint32_t>(server.size()))) {
        LogAndPrint("Socket failure\n");
        return false;
    }
    CommandCOMMHeader reply{};
    if (!client.ReceiveHeader(reply, kReplyMilliseconds)) {
        LogAndPrint("Socket failure\n");
        return false;
    }
    const bool refused = reply.command == CMD_NAK;
    // The reply's text only says where the details are: the agent's event
    // log, which the line below names as well. A reply whose payload does
    // not come whole is no reply.
    if (!client.Drop(reply.length, kReplyMilliseconds)) {
        LogAndPrint("Socket failure\n");
        return false;
    }
    client.Close();
    if (refused) {
        LogAndPrint("Recieved a NAK from the agent.  See the event long on '%s' for details.\n", server.c_str());
        return false;
    }
    return true;
}

ServerRecord PromptLogin(const std::string& server) {
    std::printf("Login to server '%s'\nLogin: ", server.c_str());
    std::fflush(stdout);
    std::string login, password;
    ReadAnswer(login);
    if (isatty(STDIN_FILENO)) {
        ReadHiddenLine("Password: ", password, kAnswerChars);
    } else {
        // Answers from a pipe or file are not echoed to begin with.
        std::printf("Password: ");
        std::fflush(stdout);
        ReadAnswer(password);
        std::printf("\n");
    }
    ServerRecord record(server, login, password);
    WipeString(password);
    return record;
}

ServerRecord ServerCredentials(const DeploySettings& settings, const std::string& server) {
    if (settings.prompt) return PromptLogin(server);
    return ServerRecord(server, settings.login, settings.password);
}

int CvDeployMain(int argc, char** argv) {
    std::printf("%s", CvDeployTexts::kBanner);
    DeploySettings settings;
    std::string out;
    int exitCode = 0;
    char cwd[4096] = {};
    const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    const bool run = ParseCommandLine(argc, argv, settings, out, exitCode, GetComputerName(), haveCwd ? cwd : "");
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    if (!run) return exitCode;
    struct Wipe {
        std::string& text;
        ~Wipe() { WipeString(text); }
    } wipe{settings.password};

    if (settings.passwordGiven) {
        std::printf("Warning: a password given with --password can be seen by other users of this machine; set %s "
                    "or use --prompt instead.\n",
                    CvDeployTexts::kPasswordVariable);
    } else if (char* fromEnvironment = std::getenv(CvDeployTexts::kPasswordVariable)) {
        settings.password = fromEnvironment;
        // The process's environment block is readable as it was passed.
        WipeArgument(fromEnvironment);
    }
    // Programs that the library starts do not inherit it.
    unsetenv(CvDeployTexts::kPasswordVariable);

    // Only the modes that copy agent files need the install directory on
    // the target; the others leave the target's disk alone.
    const std::string contextDirectory = settings.CopiesAgentFiles() ? settings.installDirectory : std::string();
    SetupInstallSlave(contextDirectory.c_str(), settings.redistributables.c_str(), settings.target.c_str(),
                      settings.iniPath.c_str());
    SetupLog("CvDeploy.log");

    bool ok = true;
    if (settings.collect) {
        // The agent on --target: the collection agent of a server may run
        // on a machine of its own.
        ok = SendCollectNow(settings.target, settings.server);
        if (!ok) std::printf("Error: CvDeploy failed to collect data from '%s'", settings.server.c_str());
    } else if (settings.RemoveAll()) {
        ok = RemoveAllComponents(settings);
        if (!ok) std::printf("Error: CvDeploy failed to remove all Vantrel components on '%s'", settings.target.c_str());
    } else if (settings.collectionAgent) {
        ok = DeployCollectionAgent(settings.target, settings.targetInstallDirectory, settings.installDirectory,
                                   settings.undeploy);
        if (!ok) std::printf("Error: CvDeploy failed to deploy a collection agent to '%s'\n", settings.target.c_str());
    } else if (settings.repositoryAgent) {
        ok = DeployRepositoryAgent(settings.target, settings.targetInstallDirectory, settings.installDirectory,
                                   settings.undeploy);
        if (!ok) std::printf("Error: CvDeploy failed to deploy a repository agent to '%s'\n", settings.target.c_str());
    } else if (settings.components) {
        SetupInstallSlave("", settings.redistributables.c_str(), settings.server.c_str(), settings.iniPath.c_str());
        ServerRecord server = ServerCredentials(settings, settings.server);
        ok = DeployServerComponents(server, settings.undeploy);
        if (!ok) std::printf("Error: CvDeploy failed to deploy a server components to '%s'\n", settings.server.c_str());
    } else if (settings.goStandby || settings.goLive) {
        ok = SetStandbyOrLive(settings, settings.goStandby);
        if (!ok)
            std::printf(settings.goStandby ? "Error: CvDeploy failed to put Vantrel components on %s into standby mode"
                                           : "Error: CvDeploy failed to put Vantrel components on %s into live mode",
                        settings.target.c_str());
    } else {
        std::printf("%s", CvDeployTexts::kUsage);
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
