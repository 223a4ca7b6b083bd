#include "AgentTimings.h"

#include <cstring>

#include "TimeUtil.h"
#include "TimingOverrides.h"

namespace CvAudit {

namespace {

// VANTREL_AGENT_TIMINGS: the waits a test or a measurement of the agent as
// a process shortens (the monitor cycle, the poll and retry waits).
void ApplyEnvironment(AgentTimings& t) {
    ApplyTimingOverrides("VANTREL_AGENT_TIMINGS", [&t](const std::string& name, long long v) {
        const char* n = name.c_str();
        if (!std::strcmp(n, "pollIntervalMs")) t.pollIntervalMs = static_cast<DWORD>(v);
        else if (!std::strcmp(n, "pollBackoffMaxMs")) t.pollBackoffMaxMs = static_cast<DWORD>(v);
        else if (!std::strcmp(n, "transferRetryBaseS")) t.transferRetryBaseS = v;
        else if (!std::strcmp(n, "transferRetryMaxS")) t.transferRetryMaxS = v;
        else if (!std::strcmp(n, "stuckTransferTimeoutS")) t.stuckTransferTimeoutS = v;
        else if (!std::strcmp(n, "monitorCycleMs")) t.monitorCycleMs = static_cast<DWORD>(v);
        else if (!std::strcmp(n, "transferFailureEvery")) t.transferFailureEvery = static_cast<uint64_t>(v ? v : 1);
        else if (!std::strcmp(n, "scheduleEvery")) t.scheduleEvery = static_cast<uint64_t>(v ? v : 1);
        else return false;
        return true;
    });
}

}  // namespace

AgentTimings& Timings() {
    static AgentTimings timings;
    static const bool applied = (ApplyEnvironment(timings), true);
    (void)applied;
    return timings;
}

int64_t AgentUtcTicks() { return GetCurrentUtcTicks() + Timings().clockOffsetS.load(); }

int64_t AgentLocalTicks() { return GetCurrentTicks() + Timings().clockOffsetS.load(); }

}  // namespace CvAudit
