#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "Machine.h"

using namespace Platform::Cluster;
namespace fs = std::filesystem;

namespace {

class Clusters : public ::testing::Test {
protected:
    Clusters() {
        std::string pattern = (fs::temp_directory_path() / "vantrel-cluster-XXXXXX").string();
        m_root = mkdtemp(pattern.data());
        setenv("VANTREL_MACHINE_ROOT", m_root.c_str(), 1);
        setenv("VANTREL_MACHINE_NAME", "node1", 1);
        std::ofstream(Platform::Machine::MapPath(m_root)) << "NODE2 127.0.0.2 node2\nSOLO 127.0.0.3 solo\n";
    }
    ~Clusters() override { fs::remove_all(m_root); }
    std::string m_root;
};

TEST_F(Clusters, FileKeepsOrderAndRoundTrips) {
    std::ofstream(ClustersPath(m_root)) << "# two nodes\n"
                                           "cluster\tVS1\n"
                                           "node\tVS1\tNODE2\n"
                                           "node\tVS1\tNODE1\n"
                                           "group\tVS1\tSQL Group\n"
                                           "resource\tVS1\tSQL Group\tDisk F:\tPhysical Disk\n"
                                           "resource\tVS1\tSQL Group\tSQL Server (INST1)\tSQL Server\n"
                                           "property\tVS1\tSQL Server (INST1)\tInstanceName\tINST1\n"
                                           "node\tNOSUCH\tX\n"
                                           "resource\tVS1\tNo Group\tDisk G:\tPhysical Disk\n"
                                           "property\tVS1\tbroken\n";
    std::vector<ClusterInfo> clusters;
    ASSERT_TRUE(Load(m_root, clusters));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].nodes, (std::vector<std::string>{"NODE2", "NODE1"}));
    ASSERT_EQ(clusters[0].groups.size(), 1u);
    EXPECT_EQ(clusters[0].groups[0].resources, (std::vector<std::string>{"Disk F:", "SQL Server (INST1)"}));
    const Resource* sql = clusters[0].FindResource("sql server (inst1)");
    ASSERT_NE(sql, nullptr);
    EXPECT_EQ(sql->type, "SQL Server");
    ASSERT_EQ(sql->properties.size(), 1u);
    EXPECT_EQ(sql->properties[0].second, "INST1");
    EXPECT_EQ(clusters[0].FindResource("Disk G:"), nullptr);
    ASSERT_TRUE(Save(m_root, clusters));
    std::vector<ClusterInfo> again;
    ASSERT_TRUE(Load(m_root, again));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].nodes, clusters[0].nodes);
    EXPECT_EQ(again[0].FindResource("SQL Server (INST1)")->properties, sql->properties);
}

TEST_F(Clusters, OpenByClusterNodeOrThisComputer) {
    std::ofstream(ClustersPath(m_root)) << "cluster\tVS1\nnode\tVS1\tNODE1\nnode\tVS1\tNODE2\n";
    struct Case {
        const char* name;
        uint32_t error;
    } cases[] = {
        {"VS1", 0}, {"vs1", 0}, {"\\\\NODE2", 0}, {"", 0}, {nullptr, 0}, {"SOLO", kNotClustered}, {"NOWHERE", 53},
    };
    for (const Case& c : cases) {
        ClusterInfo cluster;
        EXPECT_EQ(OpenCluster(c.name, cluster), c.error) << (c.name ? c.name : "(null)");
        if (!c.error) {
            EXPECT_EQ(cluster.name, "VS1");
        }
    }
}

}  // namespace
