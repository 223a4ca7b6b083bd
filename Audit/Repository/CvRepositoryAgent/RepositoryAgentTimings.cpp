#include "RepositoryAgentTimings.h"

#include <cstring>

#include "TimingOverrides.h"

namespace {

// VANTREL_REPAGENT_TIMINGS: the waits a test or a measurement of the agent
// as a process shortens.
void ApplyEnvironment(RepositoryAgentTimings& t) {
    ApplyTimingOverrides("VANTREL_REPAGENT_TIMINGS", [&t](const std::string& name, long long v) {
        const char* n = name.c_str();
        if (!std::strcmp(n, "pollIntervalMs")) t.pollIntervalMs = static_cast<DWORD>(v);
        else if (!std::strcmp(n, "pollBackoffMaxMs")) t.pollBackoffMaxMs = static_cast<DWORD>(v);
        else if (!std::strcmp(n, "recoveryIntervalMs")) t.recoveryIntervalMs = static_cast<DWORD>(v);
        else return false;
        return true;
    });
}

}  // namespace

RepositoryAgentTimings& RepAgentTimings() {
    static RepositoryAgentTimings timings;
    static const bool applied = (ApplyEnvironment(timings), true);
    (void)applied;
    return timings;
}
