// The collection agent's registry settings, read by the collection task and
// by the collection agent service alike, so both see the same values with
// the same defaults: the agent-wide values of
// HKEY_LOCAL_MACHINE\Software\Corvane\Vantrel\1.0\CollectionAgent and, for
// each audited server, its subkey of TargetServers with the configuration
// database, the platform text and the DES-enciphered login (Data2) and
// password (Data1). Nothing here writes the registry, and no deciphered
// value is ever logged.
//
// Every operation returns 1 on success and 0 on failure after logging the
// reason as an error.
#pragma once

#include <memory>
#include <string>

#include "CvTypes.h"

namespace Win32 {
class RegistryKey;
}

// The log reader's protocol selector.
enum SBX_PROTOCOL : int32_t {
    SBX_PROTOCOL_0 = 0,
    SBX_PROTOCOL_1 = 1,
};

constexpr char16_t kCollectionAgentKey[] = u"Software\\Corvane\\Vantrel\\1.0\\CollectionAgent";
constexpr DWORD kDefaultCommandPort = 19523;
constexpr DWORD kDefaultAgentCacheSize = 134217728;
// Names of server subkeys and the pushed-file queue path, with the NUL.
constexpr DWORD kAgentPathSize = 260;
// The enciphered Data1 and Data2 values are read into this many bytes.
constexpr DWORD kCredentialBufferSize = 512;

class CAuditAgentConfiguration {
public:
    CAuditAgentConfiguration();
    ~CAuditAgentConfiguration();
    CAuditAgentConfiguration(const CAuditAgentConfiguration&) = delete;
    CAuditAgentConfiguration& operator=(const CAuditAgentConfiguration&) = delete;

    int isObjectReady() const;

    // path holds 260 bytes.
    int GetPushFileQueuePath(char* path);
    static int GetInstallDir(char* dir, DWORD size);
    int GetCommandServerListenPort(DWORD& ip, WORD& port);
    // The CommandAllowedPeers text; found is 0 when the value is absent.
    int GetCommandAllowedPeers(std::string& peers, int& found);
    static int GetCacheSize(DWORD& bytes);
    static int GetEmailSettings(char* host, DWORD hostSize, DWORD& port, char* sender, DWORD senderSize, char* email,
                                DWORD emailSize);
    static int GetSbxProtocol(SBX_PROTOCOL& protocol);

    // The server's entry, found under its subkey name (the first backslash
    // of SERVER\INSTANCE written as a forward slash).
    int GetTargetServer(const char* server, char* login, DWORD loginSize, char* password, DWORD passwordSize,
                        char* configDb, DWORD configDbSize, char* platform, DWORD platformSize);
    // Subkey number index; done is 1 past the last one. server holds 260
    // bytes and gets the name with its first forward slash a backslash again.
    int EnumerateTargetServers(DWORD index, char* server, DWORD serverSize, char* login, DWORD loginSize,
                               char* password, DWORD passwordSize, char* configDb, DWORD configDbSize, char* platform,
                               DWORD platformSize, int& done);

private:
    int ReadServer(const char* subkey, char* login, DWORD loginSize, char* password, DWORD passwordSize,
                   char* configDb, DWORD configDbSize, char* platform, DWORD platformSize);

    std::unique_ptr<Win32::RegistryKey> m_agentKey;    // null until opened
    std::unique_ptr<Win32::RegistryKey> m_serversKey;  // null until opened; the object is ready with it
};

// SERVER\INSTANCE -> SERVER/INSTANCE (the first backslash only), and back.
std::string ServerSubkeyName(const char* server);
std::string ServerNameFromSubkey(const std::string& subkey);
