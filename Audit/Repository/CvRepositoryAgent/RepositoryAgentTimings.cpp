#include "RepositoryAgentTimings.h"

RepositoryAgentTimings& RepAgentTimings() {
    static RepositoryAgentTimings timings;
    return timings;
}
