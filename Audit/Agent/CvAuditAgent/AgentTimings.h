// The waits and intervals of the collection agent's server objects and
// transfers. The defaults are the agent's; tests shorten them, or move the
// agent's clock on, so that a poll, a retry or a time-out happens while they
// watch. Read on every use, so a change reaches threads already running.
#pragma once

#include <atomic>
#include <cstdint>

#include "CvTypes.h"

namespace CvAudit {

struct AgentTimings {
    // Wait of an offline server's poll thread between two connection tries.
    std::atomic<DWORD> pollIntervalMs{60000};
    // After the poll thread's retry limit the wait doubles from the poll
    // interval up to this ceiling; polling never stops before Shutdown.
    std::atomic<DWORD> pollBackoffMaxMs{3600000};
    // How long Shutdown waits for the poll thread.
    std::atomic<DWORD> shutdownWaitMs{20000};
    // A failed transfer is queued again after this wait, doubled with each
    // further failure of the same file up to the ceiling.
    std::atomic<int64_t> transferRetryBaseS{900};
    std::atomic<int64_t> transferRetryMaxS{14400};
    // A file still undelivered this long after its first failure gets one
    // alert mail (the file stays queued and is retried on).
    std::atomic<int64_t> transferAlertAfterS{86400};
    // A history row left at "transferring" with no transfer of this agent
    // under way is made ready again after this long.
    std::atomic<int64_t> stuckTransferTimeoutS{1800};
    // How long a failure mail's mailer may run before it is ended.
    std::atomic<DWORD> mailWaitLimitMs{120000};
    // The monitor's cycle: its wait between two passes, and every how many
    // cycles the failed-transfer, schedule and truncation duties run.
    std::atomic<DWORD> monitorCycleMs{30000};
    std::atomic<uint64_t> transferFailureEvery{30};
    std::atomic<uint64_t> scheduleEvery{2};
    std::atomic<uint64_t> truncateEvery{172800};
    // How long a new monitor thread may take to start.
    std::atomic<DWORD> monitorStartWaitMs{30000};
    // Added to the agent's clock (AgentUtcTicks, AgentLocalTicks).
    std::atomic<int64_t> clockOffsetS{0};
};

// The process's one set of timings.
AgentTimings& Timings();
// The agent's clock in whole seconds (TimeUtil tick counts), moved by
// clockOffsetS: UTC for intervals, local time for stored values.
int64_t AgentUtcTicks();
int64_t AgentLocalTicks();

}  // namespace CvAudit
