#include "AgentTimings.h"

#include "TimeUtil.h"

namespace CvAudit {

AgentTimings& Timings() {
    static AgentTimings timings;
    return timings;
}

int64_t AgentUtcTicks() { return GetCurrentUtcTicks() + Timings().clockOffsetS.load(); }

int64_t AgentLocalTicks() { return GetCurrentTicks() + Timings().clockOffsetS.load(); }

}  // namespace CvAudit
