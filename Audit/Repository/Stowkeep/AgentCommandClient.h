// One request to the repository agent over its command link: the agent's
// host and port from the repository server's name, the request frame of
// command 28 (list archive files) or 26 (restore repository), and the
// reply read until its header and its counted fields have arrived.
#pragma once

#include <string>
#include <vector>

#include "CvTypes.h"

class IStringList;

class AgentCommandClient {
public:
    // The repository agent's command port as the console and this library
    // set it.
    static constexpr unsigned short kAgentCommandPort = 19538;
    // Simulated machines share one host: a test gives its agent a port of
    // its own through this variable.
    static constexpr const char* kPortVariable = "VANTREL_REPAGENT_COMMAND_PORT";

    static constexpr DWORD kReplyHeaderMilliseconds = 600000;
    static constexpr DWORD kCountMilliseconds = 2000;
    static constexpr DWORD kEntryMilliseconds = 3000;
    static constexpr DWORD kRestorePayloadMilliseconds = 120000;
    // Names of archived push files are at most this long.
    static constexpr DWORD kMaxFileName = 779;
    static constexpr size_t kMaxServerChars = 511;

    AgentCommandClient(const char* server, const char* database);

    const std::string& Server() const { return m_server; }
    const std::string& Database() const { return m_database; }
    const std::string& RepositoryName() const { return m_repositoryName; }
    const std::string& Host() const { return m_host; }
    unsigned short Port() const { return m_port; }

    // Command 28; the lists are made only on success.
    int ListArchiveFiles(const SYSTEMTIME& start, const SYSTEMTIME& end, IStringList** present,
                         IStringList** missing);
    // Command 26; the payload, which holds the password, is wiped once sent.
    int RestoreRepository(const SYSTEMTIME& start, const SYSTEMTIME& end, const char* destServer,
                          const char* destDatabase, const char* destLogin, const char* destPassword);

    // The payload of zero-terminated texts, one after the other.
    static std::vector<char> BuildPayload(const std::vector<const char*>& texts);
    // "%04d-%02d-%02d %02d:%02d:%02d.%03d" of a calendar time.
    static std::string TimeText(const SYSTEMTIME& time);

private:
    std::string m_server;
    std::string m_database;
    std::string m_repositoryName;
    std::string m_host;
    unsigned short m_port;
};
