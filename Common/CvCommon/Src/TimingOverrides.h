// The waits of a program shortened from outside, for a test or a measurement
// that runs the program as a process: an environment variable holds a
// comma-separated list of NAME=VALUE (whole numbers), each NAME one of the
// program's own timings. Without the variable every timing keeps its value.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The pairs of the variable's list, in order; false with `bad` naming the
// first item that is not NAME=NUMBER (the list is then not used at all).
bool ParseTimingOverrides(const char* text, std::vector<std::pair<std::string, long long>>& out, std::string& bad);

// Reads `variable` and gives each pair to `apply`, which returns false for a
// name it does not know; unknown names and a malformed list are logged as
// warnings and change nothing.
template <typename Apply>
void ApplyTimingOverrides(const char* variable, Apply apply);

void WarnTimingOverride(const char* variable, const std::string& item);
const char* TimingOverridesText(const char* variable);

template <typename Apply>
void ApplyTimingOverrides(const char* variable, Apply apply) {
    const char* text = TimingOverridesText(variable);
    if (!text || !*text) return;
    std::vector<std::pair<std::string, long long>> pairs;
    std::string bad;
    if (!ParseTimingOverrides(text, pairs, bad)) {
        WarnTimingOverride(variable, bad);
        return;
    }
    for (const auto& [name, value] : pairs)
        if (!apply(name, value)) WarnTimingOverride(variable, name);
}
