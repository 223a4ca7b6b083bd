// The deployment utility's modes: deploying and removing the agents and the
// server components through the deployment library, removing everything
// from a machine, switching a machine between standby and live, and
// "collect now" to a collection agent. Progress and warnings go to the
// console and to the deployment log, errors to the console only.
#pragma once

#include <string>
#include <vector>

#include "DeployOptions.h"

class ServerRecord {
public:
    ServerRecord() = default;
    ServerRecord(std::string server, std::string login, std::string password)
        : m_server(std::move(server)), m_login(std::move(login)), m_password(std::move(password)) {}
    ~ServerRecord();
    ServerRecord(const ServerRecord& other) = default;
    ServerRecord& operator=(const ServerRecord& other) = default;

    std::string GetServer() const { return m_server; }
    std::string GetLogin() const { return m_login; }
    std::string GetPassword() const { return m_password; }

private:
    std::string m_server;
    std::string m_login;
    std::string m_password;
};

struct InstalledComponents {
    std::string installDirectory;
    bool collectionAgent = false;
    bool repositoryAgent = false;
    std::vector<ServerRecord> servers;
};

// The collection agent's command port.
constexpr unsigned short kCollectionAgentCommandPort = 19523;
// How long a reply of the agent may take, header and payload each.
constexpr unsigned kReplyMilliseconds = 30000;

// Formats the text, writes it to the deployment log and prints "- " and it.
void LogAndPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints the error line with the library's recorded user text.
void PrintDeployError(const char* text);

// The modes; each is true when it succeeded.
bool DeployCollectionAgent(const std::string& target, const std::string& targetInstallDirectory,
                           const std::string& installDirectory, bool undeploy);
bool DeployRepositoryAgent(const std::string& target, const std::string& targetInstallDirectory,
                           const std::string& installDirectory, bool undeploy);
bool DeployServerComponents(const ServerRecord& server, bool undeploy);
bool ReadInstalledComponents(const DeploySettings& settings, InstalledComponents& installed);
bool RemoveAllComponents(const DeploySettings& settings);
bool SwitchServerComponents(const ServerRecord& server, bool standby);
bool SetStandbyOrLive(const DeploySettings& settings, bool standby);
// "Collect now" for a server, sent to the collection agent on a machine:
// the agent's command port there, the whole server name as the payload.
bool SendCollectNow(const std::string& agentMachine, const std::string& server,
                    unsigned short port = kCollectionAgentCommandPort);
// The same to the agent on the machine part of the server name.
bool SendCollectNow(const std::string& server, unsigned short port = kCollectionAgentCommandPort);

// Asks for the login and the password (without echo on a terminal) of a
// server.
ServerRecord PromptLogin(const std::string& server);
// The login and password of a server: asked with --prompt, else those of
// the command line (or of the environment).
ServerRecord ServerCredentials(const DeploySettings& settings, const std::string& server);

// The whole run after the banner; the program's exit code.
int CvDeployMain(int argc, char** argv);
