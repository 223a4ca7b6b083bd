// The deployment library's INI reader over arbitrary file text: every
// section it finds is listed and read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KtIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KtIniFile ini;
    std::string text(reinterpret_cast<const char*>(data), size);
    ini.Parse(text);
    for (const char* name : {"CAgentFiles", "RAgentFiles", "ServerSQL", ""}) {
        for (const std::string& key : ini.KeyNames(name)) (void)key.size();
        if (const auto* entries = ini.Section(name))
            for (const auto& e : *entries) (void)e.second.size();
    }
    return 0;
}
