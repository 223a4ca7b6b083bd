// The clusters file of the simulated machines over arbitrary text: every
// cluster it yields is walked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Platform::Cluster::ClusterInfo> clusters;
    Platform::Cluster::Parse(std::string(reinterpret_cast<const char*>(data), size), clusters);
    for (const auto& c : clusters)
        for (const auto& g : c.groups)
            for (const std::string& r : g.resources)
                if (const auto* resource = c.FindResource(r))
                    for (const auto& p : resource->properties) (void)p.second.size();
    return 0;
}
