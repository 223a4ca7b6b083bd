// The Windows clusters of the simulated machines: virtual servers with their
// nodes, their groups and the resources in them (a type and private
// properties such as InstanceName and Name), kept for the machines of the
// local machine map in the file "clusters" of the local machine root.
//
// File: one statement a line, fields separated by tabs (names hold blanks);
// empty lines and lines starting with '#' are skipped. Nodes, groups and
// resources keep their order, which is the order of enumeration.
//   cluster NAME
//   node CLUSTER NODE
//   group CLUSTER GROUP
//   resource CLUSTER GROUP RESOURCE TYPE
//   property CLUSTER RESOURCE NAME VALUE
// Names compare without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Platform {
namespace Cluster {

// The answer of a machine that runs no cluster service.
constexpr uint32_t kNotClustered = 1753;

struct Resource {
    std::string name;
    std::string type;
    std::vector<std::pair<std::string, std::string>> properties;
};

struct Group {
    std::string name;
    std::vector<std::string> resources;
};

struct ClusterInfo {
    std::string name;
    std::vector<std::string> nodes;
    std::vector<Group> groups;
    std::vector<Resource> resources;

    const Resource* FindResource(const std::string& resource) const;
    const Group* FindGroup(const std::string& group) const;
};

std::string ClustersPath(const std::string& machineRoot);
// A missing file holds no cluster. False with errno set when it cannot be
// read. Statements that name a cluster or group not declared before them
// are passed over.
bool Load(const std::string& machineRoot, std::vector<ClusterInfo>& clusters);
void Parse(const std::string& text, std::vector<ClusterInfo>& clusters);
bool Save(const std::string& machineRoot, const std::vector<ClusterInfo>& clusters);

// The cluster that a name reaches: the cluster of that name or the one
// that has a node of that name; empty or null: the cluster of this
// computer. 0, kNotClustered for a machine that belongs to no cluster, 53
// for a name that is neither a cluster nor a machine of the map.
uint32_t OpenCluster(const char* name, ClusterInfo& cluster);

}  // namespace Cluster
}  // namespace Platform
