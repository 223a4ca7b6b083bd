// The repository agent's registry settings under HKEY_LOCAL_MACHINE:
// listener ports, the install directory, the failure-mail settings, the
// diagnostic switch and one subkey per repository server with its
// configuration database and its enciphered login and password.
//
// A server subkey is named by the server name with its first backslash
// written as '/' (HOST\INSTANCE is stored as HOST/INSTANCE). The login
// (Data2) and password (Data1) are enciphered by the console with the
// installation's two DES keys (Des.h); they are deciphered only into the
// caller's buffers, never logged, and every scratch copy is wiped.
//
// Every operation returns 1 on success and 0 on failure; none of the values
// has a default.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ConsoleSecret.h"
#include "CvTypes.h"
#include "Win32/RegistryKey.h"

class CAuditRepositoryAgentConfig {
public:
    static constexpr const char16_t* kProductKey = u"Software\\Corvane\\Vantrel\\1.0";
    static constexpr const char16_t* kAgentKey = u"Software\\Corvane\\Vantrel\\1.0\\RepositoryAgent";
    static constexpr const char16_t* kServersSubkey = u"RepositoryServers";
    // Stored credentials are read into a buffer of this size.
    static constexpr DWORD kCredentialBufferSize = 512;
    static constexpr DWORD kServerNameChars = 260;

    CAuditRepositoryAgentConfig();
    ~CAuditRepositoryAgentConfig() = default;
    CAuditRepositoryAgentConfig(const CAuditRepositoryAgentConfig&) = delete;
    CAuditRepositoryAgentConfig& operator=(const CAuditRepositoryAgentConfig&) = delete;

    int GetListenPort(WORD& port);
    int GetCommandPort(WORD& port);
    int GetInsallPath(char* buffer, DWORD size);
    int GetEmailSettings(char* host, DWORD hostSize, DWORD& port, char* sender, DWORD senderSize, char* recipients,
                         DWORD recipientsSize);
    int CollectDiagnostics();
    // The command link's settings. TCPIPCommandIP: the address the command
    // listener binds (network order), 0 when missing (every address).
    // CommandAllowedPeers: the peers it takes commands from, a list of
    // IPv4 addresses; `found` 0 when the value is missing. RestoreDestinations:
    // servers besides the registered repository servers that a restore
    // may write into, separated by ';' or ','. Each 0 only when the key
    // cannot be read.
    int GetCommandAddress(DWORD& ip);
    int GetCommandAllowedPeers(std::string& peers, int& found);
    int GetRestoreDestinations(std::vector<std::string>& servers);
    // The TransferSenders value: the collection agents (names or dotted
    // addresses, separated by commas, semicolons or blanks) whose push
    // files are accepted. 0 when the value is absent.
    int GetTransferSenders(std::string& senders);
    // `done` = 1 with result 1 when there is no subkey at index; 1 with
    // result 0 on an enumeration error. The name comes back as HOST\INST.
    int EnumerateServers(DWORD index, char* server, DWORD serverSize, char* platform, DWORD platformSize,
                         char* configDb, DWORD configDbSize, char* login, DWORD loginSize, char* password,
                         DWORD passwordSize, int& done);
    int GetServer(const char* server, char* platform, DWORD platformSize, char* configDb, DWORD configDbSize,
                  char* login, DWORD loginSize, char* password, DWORD passwordSize, int& done);

private:
    int ReadPort(const char* name, WORD& port);
    int GetServer_internal(const char* subkey, char* platform, DWORD platformSize, char* configDb,
                           DWORD configDbSize, char* login, DWORD loginSize, char* password, DWORD passwordSize);

    // Both null when either could not be opened.
    std::unique_ptr<Win32::RegistryKey> m_agentKey;
    std::unique_ptr<Win32::RegistryKey> m_serversKey;
};

// The subkey name of a repository server: its first '\' becomes '/'; and
// back. False when the result does not fit `size` bytes with its NUL.
bool ServerNameToSubkey(const char* server, char* subkey, DWORD size);
bool SubkeyToServerName(const char* subkey, char* server, DWORD size);

// Deciphers a stored credential (`length` bytes, padded to whole 8-byte
// blocks) under `key` and copies its text, up to the first NUL, into `out`.
// An empty value gives an empty text. False, with `out` emptied, when the
// text does not fit `outSize` bytes with its NUL. No copy of the text is
// left behind in scratch memory.
bool DecipherCredential(const BYTE* stored, DWORD length, const ULONGLONG* key, char* out, DWORD outSize);
