// The texts the repository agent takes apart: a repository name from the
// command link or a push file ("server:database"), a server name turned into
// its registry subkey and back, and a stored credential deciphered into a
// caller's buffer. The first input byte sizes the output buffers; the rest
// is the text (for the credential: eight key bytes, then the stored value).
#include <cstdint>
#include <cstring>
#include <string>

#include "QuietLogger.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryServerConfigDB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Fuzz::SilenceLogger(), true);
    (void)quiet;
    if (size < 1) return 0;
    const DWORD outSize = data[0] % 64 + 1;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string name(text.c_str());  // as a C text: up to its first NUL

    char server[64], database[64];
    std::memset(server, 'X', sizeof server);
    if (GetServerFromRepName(name.c_str(), server, outSize)) {
        size_t length = std::strlen(server);
        if (length >= outSize || name.compare(0, length, server) != 0) __builtin_trap();
        if (length < name.size() && name[length] != ':') __builtin_trap();
    }
    if (GetDBFromRepName(name.c_str(), database, outSize)) {
        if (std::strlen(database) >= outSize || std::strchr(database, ':') != nullptr) __builtin_trap();
        if (name.find(database) == std::string::npos) __builtin_trap();
    }
    char subkey[64], back[64];
    if (ServerNameToSubkey(name.c_str(), subkey, outSize)) {
        if (std::strlen(subkey) != name.size() || !SubkeyToServerName(subkey, back, outSize)) __builtin_trap();
        // A name that held a '/' before its first '\' does not come back
        // the same; every other one does.
        size_t slash = name.find('/'), backslash = name.find('\\');
        if ((slash == std::string::npos || (backslash != std::string::npos && backslash < slash)) && name != back)
            __builtin_trap();
    }
    std::string bracketed = QuoteName(name.c_str());
    if (bracketed.front() != '[' || bracketed.back() != ']') __builtin_trap();

    if (text.size() >= 8) {
        ULONGLONG key = 0;
        std::memcpy(&key, text.data(), 8);
        const std::string stored = text.substr(8, CAuditRepositoryAgentConfig::kCredentialBufferSize);
        char out[64];
        if (DecipherCredential(reinterpret_cast<const BYTE*>(stored.data()), static_cast<DWORD>(stored.size()), &key,
                               out, outSize)) {
            if (std::strlen(out) >= outSize) __builtin_trap();
        } else if (out[0] != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
