#include "Cluster.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Machine.h"

namespace Platform {
namespace Cluster {

namespace {

bool Same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t p = 0;
    for (;;) {
        size_t tab = line.find('\t', p);
        fields.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
        if (tab == std::string::npos) break;
        p = tab + 1;
    }
    return fields;
}

ClusterInfo* Find(std::vector<ClusterInfo>& clusters, const std::string& name) {
    for (ClusterInfo& c : clusters)
        if (Same(c.name, name)) return &c;
    return nullptr;
}

std::string Bare(const char* name) {
    std::string text = name ? name : "";
    while (!text.empty() && (text[0] == '\\' || text[0] == '/')) text.erase(0, 1);
    return text;
}

}  // namespace

const Resource* ClusterInfo::FindResource(const std::string& resource) const {
    for (const Resource& r : resources)
        if (Same(r.name, resource)) return &r;
    return nullptr;
}

const Group* ClusterInfo::FindGroup(const std::string& group) const {
    for (const Group& g : groups)
        if (Same(g.name, group)) return &g;
    return nullptr;
}

std::string ClustersPath(const std::string& machineRoot) { return machineRoot + "/clusters"; }

void Parse(const std::string& text, std::vector<ClusterInfo>& clusters) {
    clusters.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = Fields(line);
        if (f[0] == "cluster" && f.size() == 2 && !f[1].empty()) {
            if (!Find(clusters, f[1])) clusters.push_back(ClusterInfo{f[1], {}, {}, {}});
            continue;
        }
        ClusterInfo* cluster = f.size() >= 3 ? Find(clusters, f[1]) : nullptr;
        if (!cluster || f[2].empty()) continue;
        if (f[0] == "node" && f.size() == 3) {
            cluster->nodes.push_back(f[2]);
        } else if (f[0] == "group" && f.size() == 3) {
            if (!cluster->FindGroup(f[2])) cluster->groups.push_back(Group{f[2], {}});
        } else if (f[0] == "resource" && f.size() == 5 && !f[3].empty()) {
            for (Group& g : cluster->groups) {
                if (!Same(g.name, f[2]) || cluster->FindResource(f[3])) continue;
                g.resources.push_back(f[3]);
                cluster->resources.push_back(Resource{f[3], f[4], {}});
            }
        } else if (f[0] == "property" && f.size() == 5) {
            for (Resource& r : cluster->resources)
                if (Same(r.name, f[2]) && !f[3].empty()) r.properties.emplace_back(f[3], f[4]);
        }
    }
}

bool Load(const std::string& machineRoot, std::vector<ClusterInfo>& clusters) {
    clusters.clear();
    const std::string path = ClustersPath(machineRoot);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
        if (errno == 0) errno = EACCES;
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Parse(text, clusters);
    return true;
}

bool Save(const std::string& machineRoot, const std::vector<ClusterInfo>& clusters) {
    std::ostringstream out;
    out << "# Clusters of the simulated machines: cluster, node, group, resource and property lines, tab-separated.\n";
    for (const ClusterInfo& c : clusters) {
        out << "cluster\t" << c.name << "\n";
        for (const std::string& n : c.nodes) out << "node\t" << c.name << "\t" << n << "\n";
        for (const Group& g : c.groups) {
            out << "group\t" << c.name << "\t" << g.name << "\n";
            for (const std::string& r : g.resources) {
                const Resource* resource = c.FindResource(r);
                out << "resource\t" << c.name << "\t" << g.name << "\t" << r << "\t" << (resource ? resource->type : "")
                    << "\n";
            }
        }
        for (const Resource& r : c.resources)
            for (const auto& p : r.properties)
                out << "property\t" << c.name << "\t" << r.name << "\t" << p.first << "\t" << p.second << "\n";
    }
    const std::string path = ClustersPath(machineRoot), temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc | std::ios::binary);
        if (!file) return false;
        file << out.str();
        if (!file.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

uint32_t OpenCluster(const char* name, ClusterInfo& cluster) {
    std::string wanted = Bare(name);
    if (wanted.empty() || wanted == ".") wanted = Machine::ComputerName();
    std::vector<ClusterInfo> clusters;
    if (!Load(Machine::LocalRoot(), clusters)) return 5;
    for (const ClusterInfo& c : clusters) {
        bool match = Same(c.name, wanted) || (Machine::IsLocal(wanted.c_str()) && Machine::IsLocal(c.name.c_str()));
        for (const std::string& n : c.nodes)
            if (Same(n, wanted) || (Machine::IsLocal(wanted.c_str()) && Machine::IsLocal(n.c_str()))) match = true;
        if (match) {
            cluster = c;
            return 0;
        }
    }
    Machine::MachineEntry entry;
    return Machine::FindMachine(wanted.c_str(), entry) ? kNotClustered : 53;
}

}  // namespace Cluster
}  // namespace Platform
