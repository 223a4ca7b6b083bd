// The waits of the repository agent's server and repository objects, in
// milliseconds. The defaults are the agent's; tests shorten them so that a
// poll or a retry happens while they watch. Read on every use, so a change
// reaches threads already running.
#pragma once

#include <atomic>

#include "CvTypes.h"

struct RepositoryAgentTimings {
    // Wait of an offline server's poll thread between two connection tries.
    std::atomic<DWORD> pollIntervalMs{30000};
    // Each time the owner refuses a reachable server, the wait doubles, up
    // to this ceiling.
    std::atomic<DWORD> pollBackoffMaxMs{1800000};
    // How long Shutdown waits for the poll thread.
    std::atomic<DWORD> shutdownWaitMs{10000};
    // How long a failure mail's mailer may run before it is ended.
    std::atomic<DWORD> mailWaitLimitMs{120000};
    // Wait between two tries to delete the archive directory's probe file.
    std::atomic<DWORD> probeDeleteRetryMs{1000};
    // The recovery cycle (read when the maintenance is made).
    std::atomic<DWORD> recoveryIntervalMs{1800000};
};

// The process's one set of timings.
RepositoryAgentTimings& RepAgentTimings();
