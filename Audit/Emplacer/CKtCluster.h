// Cluster discovery: the nodes of a machine's cluster and the shared disks
// of a SQL Server instance's cluster group, over the clustering interfaces
// of the simulated machines. The wrappers own what they open and raise the
// common library's exceptions on failure; the exports record and return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Cluster.h"

class CErrorMsg;

class ClusterConnection {
public:
    // Opens the named cluster (null or empty: this computer's). A machine
    // in no cluster raises 1753 when asked to, else gives false.
    bool Connect(const char* name, bool raiseIfNotCluster);
    void Close() { m_cluster.reset(); }
    bool IsOpen() const { return m_cluster.has_value(); }
    const Platform::Cluster::ClusterInfo& Info() const { return *m_cluster; }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    std::optional<Platform::Cluster::ClusterInfo> m_cluster;
};

// Entries of a cluster (its nodes or its groups) or of a group (its
// resources), read by index.
class ClusterEnumeration {
public:
    ClusterEnumeration(std::vector<std::string> entries, bool ofGroup)
        : m_entries(std::move(entries)), m_ofGroup(ofGroup) {}
    // False after the last entry.
    bool Next(uint32_t index, std::string& name) const;

private:
    std::vector<std::string> m_entries;
    bool m_ofGroup;
};

class ClusterGroup {
public:
    void Open(const ClusterConnection& connection, const std::string& name);
    void Close() { m_group = nullptr; }
    ClusterEnumeration Resources() const;
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    const Platform::Cluster::Group* m_group = nullptr;
};

class ClusterResource {
public:
    void Open(const ClusterConnection& connection, const std::string& name);
    void Close() { m_resource = nullptr; }
    std::string GetResourceType() const;
    // A text property of the resource's private properties; raises when
    // the resource has none of that name.
    std::string FindTextProperty(const std::string& name) const;
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    const Platform::Cluster::Resource* m_resource = nullptr;
};

// True when the group holds the instance (and, when one is wanted, the
// network name); the disks and network names found are sorted.
bool FindInstanceSharedDisks(const ClusterConnection& connection, const ClusterGroup& group,
                             const std::string* wantedNetworkName, const std::string& instance,
                             std::vector<std::string>* networkNames, std::vector<std::string>& disks);
// The shared disks of the instance "machine\instance" (or "machine" for
// MSSQLSERVER) of a cluster; raises CvAppException with the reason.
void GetClusterSharedDisks(const std::string& server, std::vector<std::string>* networkNames,
                           std::vector<std::string>& disks);

class CKtCluster {
public:
    explicit CKtCluster(CErrorMsg& recorder) : m_recorder(recorder) {}

    // The nodes of the machine's cluster in enumeration order, or the
    // machine alone when it is in no cluster; false after a recorded
    // failure.
    bool ClusterNodeList(const std::string& machine, std::vector<std::string>& nodes);
    int32_t KtGetClusteredNode(const char* machine, char* buffer);
    int32_t KtGetClusterSharedDisks(const char* server, char* buffer);

private:
    CErrorMsg& m_recorder;
};
