// The timing-override list of an environment variable (NAME=NUMBER,...).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "TimingOverrides.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<std::string, long long>> pairs;
    std::string bad;
    if (ParseTimingOverrides(text.c_str(), pairs, bad)) {
        for (const auto& [name, value] : pairs)
            if (name.empty() || value < 0) __builtin_trap();
    } else if (!pairs.empty()) {
        __builtin_trap();
    }
    return 0;
}
