// The command link's payload parsers and the peer-list setting: the first
// byte chooses the parser, the rest is its input.
#include <cstdint>
#include <string>
#include <vector>

#include "CommandCOMM.h"
#include "QuietLogger.h"
#include "RepositoryCommandSet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const DWORD length = static_cast<DWORD>(size - 1);
    switch (data[0] % 4) {
    case 0: {
        std::string name = ParseTextPayload(text, length);
        if (name.size() > length) std::abort();
        break;
    }
    case 1: {
        std::vector<std::string> texts = ParseTextListPayload(text, length, 8);
        if (texts.size() != 8) std::abort();
        break;
    }
    case 2: {
        SYSTEMTIME time{};
        if (ParseCommandTime(std::string(text, length), time) &&
            (time.wMonth < 1 || time.wMonth > 12 || time.wDay < 1 || time.wDay > 31 || time.wHour > 23))
            std::abort();
        break;
    }
    default: {
        std::vector<DWORD> addresses;
        std::string bad;
        std::string setting(text, length);
        if (!ParsePeerList(setting.c_str(), addresses, bad) && !addresses.empty()) std::abort();
        break;
    }
    }
    return 0;
}
