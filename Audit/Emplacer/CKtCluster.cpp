#include "CKtCluster.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "CErrorMsg.h"
#include "CvException.h"
#include "CvFormat.h"
#include "DebugOutput.h"
#include "Win32Error.h"

namespace {

constexpr uint32_t kNotClustered = Platform::Cluster::kNotClustered;

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

void Debug(const std::string& text) { Platform::Debugger::OutputDebugString(text.c_str()); }

// The simulated clusters carry no version information of their own.
void ClusterInfoLine() {
    Debug(CvFormat("CLUSTER INFO: [Version] %d.%d [Build] %d [VendorId] %s [CSDVersion] %s\n", 0, 0, 0, "", ""));
}

}  // namespace

bool ClusterConnection::Connect(const char* name, bool raiseIfNotCluster) {
    Close();
    m_name = name ? name : "";
    Platform::Cluster::ClusterInfo info;
    uint32_t code = Platform::Cluster::OpenCluster(name, info);
    if (code == 0) {
        m_cluster = std::move(info);
        return true;
    }
    if (code == kNotClustered) {
        if (!raiseIfNotCluster) return false;
        throw Win32::Exception(code, Win32::Exception::RawMessage{},
                               CvFormat("Could not connect to '%s' as a cluster.  The specified computer exists but "
                                        "is not clustered.",
                                        m_name.c_str())
                                   .c_str());
    }
    Win32::HandleError("OpenCluster", code, CvFormat("connect to cluster '%s'", m_name.c_str()).c_str());
}

bool ClusterEnumeration::Next(uint32_t index, std::string& name) const {
    if (index >= m_entries.size()) return false;
    name = m_entries[index];
    (void)m_ofGroup;
    return true;
}

void ClusterGroup::Open(const ClusterConnection& connection, const std::string& name) {
    m_name = name;
    m_group = connection.Info().FindGroup(name);
    if (!m_group)
        Win32::HandleError("OpenClusterGroup", 5013 /* the group was not found */,
                           CvFormat("open cluster group '%s' on '%s'", name.c_str(), connection.Name().c_str()).c_str());
}

ClusterEnumeration ClusterGroup::Resources() const { return ClusterEnumeration(m_group->resources, true); }

void ClusterResource::Open(const ClusterConnection& connection, const std::string& name) {
    m_name = name;
    m_resource = connection.Info().FindResource(name);
    if (!m_resource)
        Win32::HandleError(
            "OpenClusterResource", 5007 /* the resource was not found */,
            CvFormat("open cluster resource '%s' on '%s'", name.c_str(), connection.Name().c_str()).c_str());
}

std::string ClusterResource::GetResourceType() const { return m_resource->type; }

std::string ClusterResource::FindTextProperty(const std::string& name) const {
    for (const auto& p : m_resource->properties)
        if (SameText(p.first, name)) return p.second;
    Win32::HandleError("ResUtilFindSzProperty", ERROR_NOT_FOUND);
}

bool FindInstanceSharedDisks(const ClusterConnection& connection, const ClusterGroup& group,
                             const std::string* wantedNetworkName, const std::string& instance,
                             std::vector<std::string>* networkNames, std::vector<std::string>& disks) {
    if (networkNames) networkNames->clear();
    disks.clear();
    bool networkFound = wantedNetworkName == nullptr, instanceFound = false;
    ClusterEnumeration resources = group.Resources();
    std::string name;
    for (uint32_t index = 0; resources.Next(index, name); ++index) {
        ClusterResource resource;
        resource.Open(connection, name);
        std::string type = resource.GetResourceType();
        if (type == "Physical Disk") {
            // Only "Disk X:" names a drive.
            if (name.size() == 7 && name.compare(0, 5, "Disk ") == 0) disks.push_back(name.substr(5));
        } else if (type == "SQL Server 7.0") {
            instanceFound = instanceFound || SameText(instance, "MSSQLSERVER");
        } else if (type == "SQL Server") {
            instanceFound = instanceFound || SameText(resource.FindTextProperty("InstanceName"), instance);
        } else if (type == "Network Name") {
            std::string network = resource.FindTextProperty("Name");
            if (networkNames) networkNames->push_back(network);
            if (!wantedNetworkName || SameText(network, *wantedNetworkName)) networkFound = true;
        }
    }
    std::sort(disks.begin(), disks.end());
    if (networkNames) std::sort(networkNames->begin(), networkNames->end());
    return networkFound && instanceFound;
}

void GetClusterSharedDisks(const std::string& server, std::vector<std::string>* networkNames,
                           std::vector<std::string>& disks) {
    size_t backslash = server.find('\\');
    std::string machine = server.substr(0, backslash);
    std::string instance = backslash == std::string::npos ? "MSSQLSERVER" : server.substr(backslash + 1);
    bool local = machine == "." || SameText(machine, "(local)");
    try {
        ClusterConnection connection;
        if (!connection.Connect(local ? nullptr : machine.c_str(), false))
            throw CvAppException("The specified computer exists but is not a cluster.");
        ClusterEnumeration groups(
            [&] {
                std::vector<std::string> names;
                for (const auto& g : connection.Info().groups) names.push_back(g.name);
                return names;
            }(),
            false);
        std::string name;
        for (uint32_t index = 0;; ++index) {
            if (!groups.Next(index, name)) throw CvAppException("The specified SQL Server instance was not found on this cluster.");
            ClusterGroup group;
            group.Open(connection, name);
            if (FindInstanceSharedDisks(connection, group, local ? nullptr : &machine, instance, networkNames, disks))
                return;
            group.Close();
        }
    } catch (const CvException& e) {
        throw CvAppException(CvFormat("While attempting to determine what shared drives are available on the Windows "
                                      "Cluster \"%s\" with SQL Server instance \"%s\":\n    %s",
                                      machine.c_str(), server.c_str(), e.GetMessage()));
    }
}

bool CKtCluster::ClusterNodeList(const std::string& machine, std::vector<std::string>& nodes) {
    nodes.clear();
    ClusterConnection connection;
    bool clustered = false;
    try {
        clustered = !machine.empty() && connection.Connect(machine.c_str(), false);
    } catch (const CvException&) {
        clustered = false;
    }
    if (clustered) {
        Debug(CvFormat("The server \"%s\" is clustered.\n", machine.c_str()));
    } else {
        m_recorder.RecordMessage(0, SeverityInformation, "The server \"%s\" is non-clustered.", machine.c_str());
    }
    if (machine.empty() && !clustered) {
        m_recorder.RecordMessage(0, SeverityInformation, "The server is not setup.");
        return false;
    }
    if (!clustered) {
        nodes.push_back(machine);
        m_recorder.RecordMessage(0, SeverityInformation, "The server \"%s\" is non-clustered. Returning Server name only.",
                                 machine.c_str());
        return true;
    }
    ClusterEnumeration enumeration(connection.Info().nodes, false);
    std::string node;
    for (uint32_t index = 0; enumeration.Next(index, node); ++index) {
        nodes.push_back(node);
        Debug(CvFormat("Found Node \"%s\" for Cluster \"%s\".\n", node.c_str(), machine.c_str()));
    }
    return true;
}

int32_t CKtCluster::KtGetClusteredNode(const char* machine, char* buffer) {
    std::string name = machine ? machine : "";
    ClusterConnection connection;
    bool clustered = false;
    try {
        clustered = connection.Connect(name.c_str(), false);
    } catch (const CvException&) {
        clustered = false;
    }
    if (!clustered) {
        m_recorder.RecordMessage(0, SeverityInformation, "The server \"%s\" is non-clustered.", name.c_str());
        if (buffer) std::memcpy(buffer, name.c_str(), name.size() + 1);
        return -1;
    }
    ClusterInfoLine();
    std::string list;
    ClusterEnumeration enumeration(connection.Info().nodes, false);
    std::string node;
    for (uint32_t index = 0; enumeration.Next(index, node); ++index) {
        list += node + ";";
        Debug(CvFormat("Found Node \"%s\" for Cluster \"%s\".\n", node.c_str(), name.c_str()));
    }
    if (list.empty()) {
        m_recorder.RecordMessage(ERROR_NO_MORE_ITEMS, SeverityError, "Unknown Error. Node list is empty.");
        return 0;
    }
    if (buffer) std::memcpy(buffer, list.c_str(), list.size() + 1);
    return -1;
}

int32_t CKtCluster::KtGetClusterSharedDisks(const char* server, char* buffer) {
    std::string name = server ? server : "";
    std::vector<std::string> disks;
    try {
        GetClusterSharedDisks(name, nullptr, disks);
    } catch (const CvException& e) {
        m_recorder.RecordMessage(1, SeverityError, "%s", e.GetMessage());
        return 0;
    }
    std::string list;
    for (const std::string& d : disks) list += (list.empty() ? "" : ",") + d;
    size_t capacity = buffer ? std::strlen(buffer) : 0;
    if (capacity < list.size()) {
        m_recorder.RecordMessage(ERROR_INSUFFICIENT_BUFFER, SeverityError,
                                 "The buffer provided (%lu characters) isn't large enough for the list of shared disks "
                                 "(\"%s\") grouped with the clustered SQL Server instance \"%s\"",
                                 static_cast<unsigned long>(capacity), list.c_str(), name.c_str());
        return 0;
    }
    std::memcpy(buffer, list.c_str(), list.size() + 1);
    return -1;
}
