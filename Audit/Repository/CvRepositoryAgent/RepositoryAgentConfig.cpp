/*
 * Reads the agent's settings from the local machine's registry and deciphers the stored logins.
 * The constructor opens the agent key and the server list below it, and most getters read through
 * those two handles and return 0 when they are null. The install directory and mail settings open
 * their own read-only key on each call, so they do not depend on the constructor's success. For a
 * repository server, both the lookup by name and the enumeration by index end in
 * GetServer_internal, which reads one subkey and passes its two credentials through
 * DecipherCredential. Registry exceptions are caught in each operation and become a 0 result.
 */
#include "RepositoryAgentConfig.h"

#include <cstring>
#include <memory>
#include <string.h>
#include <string>

#include "CodePage.h"
#include "CvException.h"
#include "Des.h"
#include "Logger.h"
#include "StringUtil.h"
#include "Win32Error.h"

using Win32::RegistryKey;

namespace {

// A value that is missing is reported as "file not found", like the
// platform's RegQueryValueEx.
void LogQueryFailure(DWORD error) {
    // The place logged is this helper's, whichever getter failed, so the entry does not show which
    // value was asked for.
    logger.Log(LogError, "RegQueryValueEx() failed\n", error, __FILE__, __LINE__);
}

// The text must be shorter than size, since its NUL is copied too: a 260-byte buffer takes 259
// characters. When the text is refused, out is left as it was, not emptied or cut short.
bool CopyOut(char* out, DWORD size, const std::string& text) {
    if (out == nullptr || size == 0 || text.size() >= size) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Reads a string value into out; false without a message for a missing
// value (`missing` is set), and for one that does not fit.
bool ReadString(RegistryKey& key, const char* name, char* out, DWORD size, bool& missing) {
    // Cleared first so that after a false result the caller can tell the two causes apart: still
    // false means the value exists but did not fit. Exceptions from the key pass through to the
    // caller's try block.
    missing = false;
    std::string value;
    if (!key.QueryString(name, &value, false)) {
        missing = true;
        return false;
    }
    return CopyOut(out, size, value);
}

}  // namespace

// A backslash separates the levels of a registry path, so HOST\INSTANCE as it stands would name a
// key INSTANCE below HOST. Only the first one is replaced, and a null name is treated as an empty
// one.
bool ServerNameToSubkey(const char* server, char* subkey, DWORD size) {
    std::string name = server ? server : "";
    size_t slash = name.find('\\');
    if (slash != std::string::npos) name[slash] = '/';
    return CopyOut(subkey, size, name);
}

bool SubkeyToServerName(const char* subkey, char* server, DWORD size) {
    std::string name = subkey ? subkey : "";
    size_t slash = name.find('/');
    if (slash != std::string::npos) name[slash] = '\\';
    return CopyOut(server, size, name);
}

// Works in three steps: pad the stored bytes with zeros to whole blocks, decipher them in place,
// then copy the text up to its first NUL. Since out is emptied before the first check on the data,
// a failure leaves an empty string and never part of a credential.
bool DecipherCredential(const BYTE* stored, DWORD length, const ULONGLONG* key, char* out, DWORD outSize) {
    if (out == nullptr || outSize == 0) return false;
    out[0] = 0;
    if (length == 0) return true;
    // Rounds up to whole 8-byte blocks: a length of 13 gives 2 blocks, so 16 bytes are deciphered.
    const DWORD blocks = (length + 7) / 8;
    unsigned char plain[CAuditRepositoryAgentConfig::kCredentialBufferSize + 8];
    // The buffer has 520 bytes and at least one must stay beyond the blocks. The largest stored
    // value, 512 bytes, makes 64 blocks and passes; 513 bytes would make 65 blocks, or 520 bytes,
    // and are refused.
    if (blocks * 8 > sizeof plain - 1) return false;
    std::memset(plain, 0, sizeof plain);
    std::memcpy(plain, stored, length);
    DesDecrypt(plain, sizeof plain, plain, blocks * 8, reinterpret_cast<const DWORD*>(key));
    // The search is bounded by the deciphered bytes, because a text that fills its last block has
    // no NUL within them.
    size_t textLength = strnlen(reinterpret_cast<const char*>(plain), blocks * 8);
    bool fits = textLength < outSize;
    if (fits) {
        std::memcpy(out, plain, textLength);
        out[textLength] = 0;
    }
    // Reached whether or not the text fits, so keep any new return below the deciphering behind
    // this wipe.
    WipeSecret(plain, sizeof plain);
    return fits;
}

// Both keys are opened into locals and moved into the members only at the end, so an early return
// leaves both members null. The getters rely on that and test just the one handle they use.
CAuditRepositoryAgentConfig::CAuditRepositoryAgentConfig() {
    RegistryKey root(HKEY_LOCAL_MACHINE);
    auto agent = std::make_unique<RegistryKey>();
    try {
        agent->Open(root, kAgentKey, KEY_ALL_ACCESS);
    } catch (const Win32::Exception& e) {
        CvSysError(e.GetCode(), "RegOpenKeyEx() failed\n");
        return;
    }
    auto servers = std::make_unique<RegistryKey>();
    try {
        servers->Open(*agent, kServersSubkey, KEY_ALL_ACCESS);
    } catch (const Win32::Exception& e) {
        // The agent key goes too: a half-opened configuration reads nothing.
        logger.Log(LogError, "RegOpenKeyEx() failed\n", e.GetCode(), __FILE__, __LINE__);
        return;
    }
    m_agentKey = std::move(agent);
    m_serversKey = std::move(servers);
}

int CAuditRepositoryAgentConfig::ReadPort(const char* name, WORD& port) {
    if (!m_agentKey) return 0;
    try {
        DWORD value = 0;
        if (!m_agentKey->QueryDWord(name, &value)) {
            LogQueryFailure(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        // The registry value has 32 bits and a port has 16, so only the low half is kept.
        port = static_cast<WORD>(value & 0xFFFF);
        return 1;
    } catch (const Win32::Exception& e) {
        LogQueryFailure(e.GetCode());
        return 0;
    }
}

int CAuditRepositoryAgentConfig::GetListenPort(WORD& port) { return ReadPort("TCPIPListenerPort", port); }

int CAuditRepositoryAgentConfig::GetCommandPort(WORD& port) { return ReadPort("TCPIPCommandPort", port); }

// The result is 0 both for a missing value and for a buffer that is too small; neither case is
// logged here.
int CAuditRepositoryAgentConfig::GetInsallPath(char* buffer, DWORD size) {
    try {
        RegistryKey key;
        if (!key.OpenIfExists(RegistryKey(HKEY_LOCAL_MACHINE), kProductKey, KEY_READ)) {
            logger.Log(LogError, "RegOpenKey() failed\n", ERROR_FILE_NOT_FOUND, __FILE__, __LINE__);
            return 0;
        }
        bool missing;
        return ReadString(key, "InstallDirectory", buffer, size, missing) ? 1 : 0;
    } catch (const Win32::Exception&) {
        return 0;
    }
}

// The values are read in order and the first one missing or too long ends the call. The outputs
// before it are already filled by then, so the caller can use them only when the result is 1.
int CAuditRepositoryAgentConfig::GetEmailSettings(char* host, DWORD hostSize, DWORD& port, char* sender,
                                                  DWORD senderSize, char* recipients, DWORD recipientsSize) {
    try {
        RegistryKey key;
        if (!key.OpenIfExists(RegistryKey(HKEY_LOCAL_MACHINE), kAgentKey, KEY_READ)) {
            logger.Log(LogError, "RegOpenKey() failed\n", ERROR_FILE_NOT_FOUND, __FILE__, __LINE__);
            return 0;
        }
        bool missing;
        if (!ReadString(key, "SMTPServerHostName", host, hostSize, missing)) return 0;
        DWORD value = 0;
        if (!key.QueryDWord("SMTPServerPort", &value)) return 0;
        port = value;
        if (!ReadString(key, "SMTPSender", sender, senderSize, missing)) return 0;
        if (!ReadString(key, "OnErrorEmail", recipients, recipientsSize, missing)) return 0;
        return 1;
    } catch (const Win32::Exception&) {
        return 0;
    }
}

int CAuditRepositoryAgentConfig::GetTransferSenders(std::string& senders) {
    senders.clear();
    if (!m_agentKey) return 0;
    try {
        return m_agentKey->QueryString("TransferSenders", &senders, false) ? 1 : 0;
    } catch (const Win32::Exception& e) {
        LogQueryFailure(e.GetCode());
        return 0;
    }
}

// A missing value, a zero and a read error all give 0, so diagnostics stay off unless the value is
// present and nonzero.
int CAuditRepositoryAgentConfig::CollectDiagnostics() {
    if (!m_agentKey) return 0;
    try {
        DWORD value = 0;
        if (!m_agentKey->QueryDWord("diagnostic", &value)) return 0;
        return value != 0 ? 1 : 0;
    } catch (const Win32::Exception& e) {
        LogQueryFailure(e.GetCode());
        return 0;
    }
}

int CAuditRepositoryAgentConfig::GetCommandAddress(DWORD& ip) {
    ip = 0;
    if (!m_agentKey) return 0;
    try {
        DWORD value = 0;
        // A missing value is not a failure: ip keeps the 0 set above and the result is still 1.
        if (m_agentKey->QueryDWord("TCPIPCommandIP", &value)) ip = value;
        return 1;
    } catch (const Win32::Exception& e) {
        LogQueryFailure(e.GetCode());
        return 0;
    }
}

int CAuditRepositoryAgentConfig::GetCommandAllowedPeers(std::string& peers, int& found) {
    peers.clear();
    found = 0;
    if (!m_agentKey) return 0;
    try {
        // The result tells whether the key could be read, and found whether the value exists, so
        // an absent list can be told from an empty one.
        if (m_agentKey->QueryString("CommandAllowedPeers", &peers, false)) found = 1;
        return 1;
    } catch (const Win32::Exception& e) {
        LogQueryFailure(e.GetCode());
        return 0;
    }
}

int CAuditRepositoryAgentConfig::GetRestoreDestinations(std::vector<std::string>& servers) {
    servers.clear();
    if (!m_agentKey) return 0;
    try {
        std::string text;
        if (!m_agentKey->QueryString("RestoreDestinations", &text, false)) return 1;
        size_t at = 0;
        // For "HOST1; HOST2;" the passes cut out "HOST1", " HOST2" and, with at equal to the size
        // of 13, an empty piece; at then becomes 14 and the loop ends. Trimming turns the second
        // into "HOST2", and pieces that are empty or blank are dropped.
        while (at <= text.size()) {
            size_t end = text.find_first_of(";,", at);
            if (end == std::string::npos) end = text.size();
            std::string name = text.substr(at, end - at);
            size_t first = name.find_first_not_of(" \t");
            size_t last = name.find_last_not_of(" \t");
            if (first != std::string::npos) servers.push_back(name.substr(first, last - first + 1));
            at = end + 1;
        }
        return 1;
    } catch (const Win32::Exception& e) {
        LogQueryFailure(e.GetCode());
        return 0;
    }
}

// The caller counts index up from 0 until done is set. Nothing here sets done to 0, so the caller
// must do so before the first call. A server whose name or settings cannot be read gives 0 with
// done untouched, which lets the caller go on to the next index.
int CAuditRepositoryAgentConfig::EnumerateServers(DWORD index, char* server, DWORD serverSize, char* platform,
                                                  DWORD platformSize, char* configDb, DWORD configDbSize, char* login,
                                                  DWORD loginSize, char* password, DWORD passwordSize, int& done) {
    if (!m_serversKey) {
        done = 1;
        return 0;
    }
    std::string subkey;
    try {
        if (!m_serversKey->EnumKey(index, &subkey, nullptr)) {
            done = 1;
            return 1;
        }
    } catch (const Win32::Exception& e) {
        logger.Log(LogError, "RegEnumKeyEx() failed\n", e.GetCode(), __FILE__, __LINE__);
        done = 1;
        return 0;
    }
    if (subkey.size() >= kServerNameChars || !SubkeyToServerName(subkey.c_str(), server, serverSize)) {
        logger.Log(LogError, "RegEnumKeyEx() failed\n", ERROR_MORE_DATA, __FILE__, __LINE__);
        return 0;
    }
    // Takes the subkey name as enumerated, with its '/', and not the converted name in server.
    if (!GetServer_internal(subkey.c_str(), platform, platformSize, configDb, configDbSize, login, loginSize, password,
                            passwordSize)) {
        logger.Log(LogError, "GetServer_internal() failed\n", __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

// Looks up one server by its HOST\INSTANCE name, converting it to the subkey form first. The last
// parameter is not used, so done keeps the caller's value.
int CAuditRepositoryAgentConfig::GetServer(const char* server, char* platform, DWORD platformSize, char* configDb,
                                           DWORD configDbSize, char* login, DWORD loginSize, char* password,
                                           DWORD passwordSize, int& /*done*/) {
    if (server == nullptr || *server == 0) {
        logger.Log(LogError, "Bad Parameter\n", __FILE__, __LINE__);
        return 0;
    }
    char subkey[kServerNameChars];
    if (!ServerNameToSubkey(server, subkey, sizeof subkey)) {
        logger.Log(LogError, "Bad Parameter\n", __FILE__, __LINE__);
        return 0;
    }
    return GetServer_internal(subkey, platform, platformSize, configDb, configDbSize, login, loginSize, password,
                              passwordSize);
}

// Reads the platform and configuration database first, then both credentials, and succeeds only
// when all four are there and fit. After a failure login and password are empty, but platform and
// configDb may already hold text.
int CAuditRepositoryAgentConfig::GetServer_internal(const char* subkey, char* platform, DWORD platformSize,
                                                    char* configDb, DWORD configDbSize, char* login, DWORD loginSize,
                                                    char* password, DWORD passwordSize) {
    if (!m_serversKey || platform == nullptr || configDb == nullptr || login == nullptr ||
        password == nullptr || platformSize == 0 || configDbSize == 0 || loginSize == 0 || passwordSize == 0)
        return 0;
    platform[0] = configDb[0] = login[0] = password[0] = 0;

    BYTE stored[kCredentialBufferSize];
    int result = 0;
    try {
        RegistryKey key;
        // The registry wrapper takes UTF-16 names, so the narrow subkey name is decoded from the
        // ANSI code page.
        key.Open(*m_serversKey, StrDecode(subkey, static_cast<unsigned>(std::strlen(subkey)), CP_ACP).c_str(),
                 KEY_READ);
        bool missing = false;
        if (!ReadString(key, "ServerPlatform", platform, platformSize, missing) ||
            !ReadString(key, "ConfigurationDB", configDb, configDbSize, missing)) {
            // Only a missing value is logged; one that is too long for its buffer fails silently.
            if (missing) LogQueryFailure(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        DesKeys keys = LoadInstallationDesKeys();
        struct Credential {
            const char* name;
            const ULONGLONG* key;
            char* out;
            DWORD size;
        } credentials[] = {{"Data2", &keys.login, login, loginSize}, {"Data1", &keys.password, password, passwordSize}};
        result = 1;
        for (const Credential& c : credentials) {
            // length goes in as the capacity of stored and is then used as the size of the value,
            // so it must be set afresh for each credential.
            DWORD type = 0, length = sizeof stored;
            if (!key.QueryValue(c.name, &type, stored, &length)) {
                LogQueryFailure(ERROR_FILE_NOT_FOUND);
                result = 0;
                break;
            }
            bool ok = DecipherCredential(stored, length, c.key, c.out, c.size);
            // Wiped before the next pass, because both credentials go through the same buffer.
            WipeSecret(stored, sizeof stored);
            if (!ok) {
                result = 0;
                break;
            }
        }
    } catch (const Win32::Exception& e) {
        LogQueryFailure(e.GetCode());
        result = 0;
    }
    // Also covers the exits by break and by exception, where stored may still hold bytes of a
    // value.
    WipeSecret(stored, sizeof stored);
    // The login is deciphered before the password, so a failure on the password would otherwise
    // leave a usable login with the caller.
    if (!result) {
        WipeSecret(login, loginSize);
        WipeSecret(password, passwordSize);
    }
    return result;
}
