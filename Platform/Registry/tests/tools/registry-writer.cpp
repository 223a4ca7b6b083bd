// Writes into the registry of the machine named by VANTREL_MACHINE_ROOT, for
// the store's tests across processes.
//   registry-writer values KEYPATH PREFIX COUNT
//       sets COUNT REG_DWORD values PREFIX0, PREFIX1, ... (value i holds i)
//   registry-writer flip KEYPATH NAME SIZE
//       sets NAME to SIZE bytes of 'A', then of 'B', and so on until killed;
//       prints "ready" once the first one is stored
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Machine.h"
#include "WinRegistry.h"

using namespace Platform::Registry;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: registry-writer values KEYPATH PREFIX COUNT | flip KEYPATH NAME SIZE\n");
        return 2;
    }
    std::u16string path = Platform::Machine::Utf8ToUtf16(argv[2]);
    HKEY key = nullptr;
    int32_t error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (error) {
        std::fprintf(stderr, "registry-writer: create failed: %d\n", error);
        return 1;
    }
    unsigned long count = std::strtoul(argv[4], nullptr, 10);
    if (std::strcmp(argv[1], "values") == 0) {
        for (uint32_t i = 0; i < count; ++i) {
            std::u16string name = Platform::Machine::Utf8ToUtf16(argv[3] + std::to_string(i));
            error = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&i), sizeof i);
            if (error) {
                std::fprintf(stderr, "registry-writer: set %u failed: %d\n", i, error);
                return 1;
            }
        }
    } else if (std::strcmp(argv[1], "flip") == 0) {
        std::u16string name = Platform::Machine::Utf8ToUtf16(argv[3]);
        for (unsigned long round = 0;; ++round) {
            std::string data(count, round % 2 ? 'B' : 'A');
            error = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, reinterpret_cast<const uint8_t*>(data.data()),
                                   static_cast<uint32_t>(data.size()));
            if (error) {
                std::fprintf(stderr, "registry-writer: set failed: %d\n", error);
                return 1;
            }
            if (round == 0) {
                std::printf("ready\n");
                std::fflush(stdout);
            }
        }
    } else {
        return 2;
    }
    RegCloseKey(key);
    return 0;
}
