#include "AuditAgentConfiguration.h"

#include <cstring>
#include <string>

#include "CvException.h"
#include "Des.h"
#include "Logger.h"
#include "StringUtil.h"
#include "Win32/RegistryKey.h"
#include "Win32Error.h"

namespace {

constexpr char16_t kVantrelKey[] = u"Software\\Corvane\\Vantrel";

// Opens the subkey; false after logging "RegOpenKey() failed".
bool OpenKey(Win32::RegistryKey& key, const Win32::RegistryKey& parent, const char16_t* subKey) {
    try {
        if (key.OpenIfExists(parent, subKey, KEY_READ)) return true;
        CvSysError(ERROR_FILE_NOT_FOUND, "RegOpenKey() failed\n");
    } catch (const Win32::Exception& e) {
        CvSysError(e.GetCode(), "RegOpenKey() failed\n");
    }
    return false;
}

std::unique_ptr<Win32::RegistryKey> OpenAgentKey() {
    auto key = std::make_unique<Win32::RegistryKey>();
    if (!OpenKey(*key, Win32::RegistryKey(HKEY_LOCAL_MACHINE), kCollectionAgentKey)) return nullptr;
    return key;
}

// A value into a buffer of its size: 0 with the code when it is missing,
// does not fit or cannot be read.
DWORD ReadValue(Win32::RegistryKey& key, const char* name, BYTE* data, DWORD& size) {
    try {
        DWORD type = 0;
        if (!key.QueryValue(name, &type, data, &size)) return ERROR_FILE_NOT_FOUND;
        return ERROR_SUCCESS;
    } catch (const Win32::Exception& e) {
        return e.GetCode() ? e.GetCode() : ERROR_INVALID_DATA;
    }
}

// A string value, terminated within its buffer; logs "RegQueryValueEx()
// failed" unless quiet.
bool ReadString(Win32::RegistryKey& key, const char* name, char* buffer, DWORD size, bool quiet = false) {
    if (!buffer || size == 0) return false;
    DWORD length = size;
    DWORD error = ReadValue(key, name, reinterpret_cast<BYTE*>(buffer), length);
    if (error == ERROR_SUCCESS && length <= size) {
        if (length == size && (length == 0 || buffer[length - 1] != '\0')) error = ERROR_MORE_DATA;
        else buffer[length < size ? length : size - 1] = '\0';
    }
    if (error != ERROR_SUCCESS) {
        buffer[0] = '\0';
        if (!quiet) CvSysError(error, "RegQueryValueEx() failed\n");
        return false;
    }
    return true;
}

bool ReadNumber(Win32::RegistryKey& key, const char* name, DWORD& value) {
    try {
        return key.QueryDWord(name, &value);
    } catch (const Win32::Exception&) {
        return false;
    }
}

// Deciphers an enciphered credential of `length` bytes in `work` (512
// bytes, zero beyond the value) into out; false when the text and its NUL
// do not fit outSize.
bool DecipherInto(unsigned char* work, DWORD length, ULONGLONG key, char* out, DWORD outSize) {
    if (length > 0) {
        CDes des;
        des.DESkey(reinterpret_cast<const DWORD*>(&key), 0);
        des.DES(reinterpret_cast<DWORD*>(work), (int)((length + 7) / 8));
    }
    size_t textLength = strnlen(reinterpret_cast<const char*>(work), kCredentialBufferSize);
    bool fits = textLength + 1 <= outSize;
    if (fits) {
        std::memcpy(out, work, textLength);
        out[textLength] = '\0';
    }
    explicit_bzero(work, kCredentialBufferSize);
    return fits;
}

}  // namespace

std::string ServerSubkeyName(const char* server) {
    std::string name = server ? server : "";
    size_t slash = name.find('\\');
    if (slash != std::string::npos) name[slash] = '/';
    return name;
}

std::string ServerNameFromSubkey(const std::string& subkey) {
    std::string name = subkey;
    size_t slash = name.find('/');
    if (slash != std::string::npos) name[slash] = '\\';
    return name;
}

CAuditAgentConfiguration::CAuditAgentConfiguration() {
    m_agentKey = OpenAgentKey();
    if (!m_agentKey) return;
    auto servers = std::make_unique<Win32::RegistryKey>();
    if (OpenKey(*servers, *m_agentKey, u"TargetServers")) m_serversKey = std::move(servers);
}

CAuditAgentConfiguration::~CAuditAgentConfiguration() {
    m_serversKey.reset();
    m_agentKey.reset();
}

int CAuditAgentConfiguration::isObjectReady() const { return m_serversKey != nullptr; }

int CAuditAgentConfiguration::GetPushFileQueuePath(char* path) {
    if (!m_agentKey) {
        CvError("CAuditAgentConfiguration not initialized\n");
        return 0;
    }
    return ReadString(*m_agentKey, "IntermediatePushFileQueue", path, kAgentPathSize) ? 1 : 0;
}

int CAuditAgentConfiguration::GetInstallDir(char* dir, DWORD size) {
    Win32::RegistryKey vantrel, version;
    if (!OpenKey(vantrel, Win32::RegistryKey(HKEY_LOCAL_MACHINE), kVantrelKey)) return 0;
    if (!OpenKey(version, vantrel, u"1.0")) return 0;
    return ReadString(version, "InstallDirectory", dir, size) ? 1 : 0;
}

int CAuditAgentConfiguration::GetCommandAllowedPeers(std::string& peers, int& found) {
    peers.clear();
    found = 0;
    if (!m_agentKey) {
        CvError("CAuditAgentConfiguration not initialized\n");
        return 0;
    }
    try {
        if (m_agentKey->QueryString("CommandAllowedPeers", &peers, false)) found = 1;
        return 1;
    } catch (const Win32::Exception& e) {
        CvError("The CommandAllowedPeers setting cannot be read (error %u)\n", static_cast<unsigned>(e.GetCode()));
        return 0;
    }
}

int CAuditAgentConfiguration::GetCommandServerListenPort(DWORD& ip, WORD& port) {
    if (!m_agentKey) {
        CvError("CAuditAgentConfiguration not initialized\n");
        return 0;
    }
    DWORD value = 0;
    port = ReadNumber(*m_agentKey, "TCPIPCommandPort", value) ? (WORD)(value & 0xffff) : (WORD)kDefaultCommandPort;
    ip = ReadNumber(*m_agentKey, "TCPIPCommandIP", value) ? value : 0;
    return 1;
}

int CAuditAgentConfiguration::GetCacheSize(DWORD& bytes) {
    std::unique_ptr<Win32::RegistryKey> key = OpenAgentKey();
    if (!key) return 0;
    DWORD value = 0;
    bytes = ReadNumber(*key, "MaxCacheSize", value) ? value : kDefaultAgentCacheSize;
    return 1;
}

int CAuditAgentConfiguration::GetEmailSettings(char* host, DWORD hostSize, DWORD& port, char* sender,
                                               DWORD senderSize, char* email, DWORD emailSize) {
    std::unique_ptr<Win32::RegistryKey> key = OpenAgentKey();
    if (!key) return 0;
    if (!ReadString(*key, "SMTPServerHostName", host, hostSize, true)) return 0;
    if (!ReadNumber(*key, "SMTPServerPort", port)) return 0;
    if (!ReadString(*key, "SMTPSender", sender, senderSize, true)) return 0;
    if (!ReadString(*key, "OnErrorEmail", email, emailSize, true)) return 0;
    return 1;
}

int CAuditAgentConfiguration::GetSbxProtocol(SBX_PROTOCOL& protocol) {
    protocol = SBX_PROTOCOL_0;
    std::unique_ptr<Win32::RegistryKey> key = OpenAgentKey();
    if (!key) return 0;
    DWORD value = 0;
    if (ReadNumber(*key, "SbxProtocol", value) && value != 0) protocol = SBX_PROTOCOL_1;
    return 1;
}

int CAuditAgentConfiguration::GetTargetServer(const char* server, char* login, DWORD loginSize, char* password,
                                              DWORD passwordSize, char* configDb, DWORD configDbSize, char* platform,
                                              DWORD platformSize) {
    std::string subkey = ServerSubkeyName(server);
    if (subkey.size() >= kAgentPathSize) subkey.resize(kAgentPathSize - 1);
    return ReadServer(subkey.c_str(), login, loginSize, password, passwordSize, configDb, configDbSize, platform,
                      platformSize);
}

int CAuditAgentConfiguration::EnumerateTargetServers(DWORD index, char* server, DWORD serverSize, char* login,
                                                     DWORD loginSize, char* password, DWORD passwordSize,
                                                     char* configDb, DWORD configDbSize, char* platform,
                                                     DWORD platformSize, int& done) {
    (void)serverSize;
    done = 0;
    if (!server) {
        CvError("Invalid Input\n");
        return 0;
    }
    if (!isObjectReady()) {
        CvError("Object not initialized\n");
        return 0;
    }
    std::string name;
    try {
        if (!m_serversKey->EnumKey(index, &name, nullptr)) {
            done = 1;
            return 1;
        }
    } catch (const Win32::Exception& e) {
        CvSysError(e.GetCode(), "RegEnumKeyEx() failed\n");
        return 0;
    }
    if (name.size() >= kAgentPathSize) name.resize(kAgentPathSize - 1);
    if (!ReadServer(name.c_str(), login, loginSize, password, passwordSize, configDb, configDbSize, platform,
                    platformSize)) {
        CvError("GetTargetServer() failed\n");
        return 0;
    }
    std::string shown = ServerNameFromSubkey(name);
    std::memcpy(server, shown.c_str(), shown.size() + 1);
    return 1;
}

int CAuditAgentConfiguration::ReadServer(const char* subkey, char* login, DWORD loginSize, char* password,
                                         DWORD passwordSize, char* configDb, DWORD configDbSize, char* platform,
                                         DWORD platformSize) {
    if (!subkey || !*subkey || !login || !password || !configDb || !platform || !loginSize || !passwordSize ||
        !configDbSize || !platformSize) {
        CvError("Invalid Input\n");
        return 0;
    }
    if (!isObjectReady()) {
        CvError("Object not initialized\n");
        return 0;
    }
    Win32::RegistryKey key;
    if (!OpenKey(key, *m_serversKey, TStringToWideString(subkey).c_str())) return 0;
    std::memset(configDb, 0, configDbSize);
    if (!ReadString(key, "ConfigurationDB", configDb, configDbSize)) return 0;
    std::memset(platform, 0, platformSize);
    if (!ReadString(key, "ServerPlatform", platform, platformSize)) return 0;

    DesKeys keys;
    bool haveKeys = false;
    struct {
        const char* value;
        char* out;
        DWORD outSize;
        bool login;
    } credentials[] = {{"Data2", login, loginSize, true}, {"Data1", password, passwordSize, false}};
    for (auto& c : credentials) {
        unsigned char work[kCredentialBufferSize] = {};
        std::memset(c.out, 0, c.outSize);
        DWORD length = sizeof work;
        DWORD error = ReadValue(key, c.value, work, length);
        if (error != ERROR_SUCCESS) {
            CvSysError(error, "RegQueryValueEx() failed\n");
            return 0;
        }
        if (length > 0 && !haveKeys) {
            try {
                keys = LoadInstallationDesKeys();
                haveKeys = true;
            } catch (const Win32::Exception&) {
                return 0;  // ReadDesKeyFile logged why
            }
        }
        if (!DecipherInto(work, length, c.login ? keys.login : keys.password, c.out, c.outSize)) {
            std::memset(login, 0, loginSize);
            std::memset(password, 0, passwordSize);
            return 0;
        }
    }
    return 1;
}
