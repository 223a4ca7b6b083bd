// SELECT auditing on the road's real processes: a table whose operation
// filter holds SELECT is traced by the server components inside the audited
// instance, its reads are packaged by the trace packager, the next
// collection run carries them in its push file and the repository agent
// imports them, so that the repository holds each read with its login,
// time, statement text and the tables it read.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DB.h"
#include "RoadRig.h"

namespace {

namespace fs = std::filesystem;

const char kImage[] = R"(database Shop dbid=7 version=8
datafile pages=64
vlf size=64KB count=4
time 2026-12-16T09:00:00
table Customers clustered=Id
column Customers Id int notnull
column Customers Name varchar(40) null
table Prices clustered=Id
column Prices Id int notnull
column Prices Amount int null
)";

// The local time as the repository writes it, "YYYY-MM-DD hh:mm:ss.mmm".
std::string LocalTimeText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

template <class Condition>
bool Eventually(Condition condition, int seconds = 240) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

class RoadSelectTest : public ::testing::Test {
protected:
    void SetUp() override {
        work = (fs::temp_directory_path() / ("road-select-" + std::to_string(getpid()))).string();
        fs::remove_all(work);
        fs::create_directories(work);
        // The build's ODBC driver and stand-in, as the road's programs find them.
        const std::string bin = VANTREL_BIN_DIR;
        if (!std::getenv("ODBCSYSINI")) setenv("ODBCSYSINI", (bin + "/../etc").c_str(), 1);
        std::ofstream(work + "/odbc.ini").flush();
        setenv("ODBCINI", (work + "/odbc.ini").c_str(), 1);
        setenv("VANTREL_STANDIN_BIN", (bin + "/sqlserver-standin").c_str(), 0);
        DB::SetOdbcDriver("SQL Server");
        Road::RigOptions o;
        o.work = work;
        o.binDir = VANTREL_BIN_DIR;
        o.cvserver = VANTREL_ROAD_CVSERVER;
        o.auditScript = VANTREL_ROAD_AUDITSERVERADD_SQL;
        o.repServerScript = VANTREL_ROAD_REPSERVERADD_SQL;
        o.repositoryScript = VANTREL_ROAD_REPOSITORY_SQL;
        o.imageScript = kImage;
        o.database = "Shop";
        o.auditedTables = {{"Customers", "Id"}, {"Prices", "Id"}};
        o.trustedLogins = {"batchsvc"};
        o.logins = {{"clerk", "Shop"}, {"batchsvc", "Shop"}};
        rig = std::make_unique<Road::Rig>(o);
        ASSERT_TRUE(rig->Start()) << rig->Error();
    }
    void TearDown() override {
        if (rig) rig->StopAll();
        rig.reset();
        if (!HasFailure()) fs::remove_all(work);
    }

    std::string work;
    std::unique_ptr<Road::Rig> rig;
};

TEST_F(RoadSelectTest, AReadOfAnAuditedTableReachesTheRepository) {
    // The console's filter text, its SELECT in lower case: taken in any case.
    ASSERT_EQ(rig->AuditReads("Customers", "INSERT;UPDATE;DELETE;select"), "");
    {
        auto clerk = rig->Connect("clerk", "Order Entry");
        ASSERT_TRUE(clerk->isObjectReady());
        ASSERT_EQ(Road::Exec(*clerk, "insert Customers values (1, 'Avery Lane') insert Prices values (1, 10)"), "");
    }
    const std::string from = LocalTimeText();
    {
        auto clerk = rig->Connect("clerk", "Order Entry");
        auto trusted = rig->Connect("batchsvc", "Nightly");
        ASSERT_TRUE(clerk->isObjectReady() && trusted->isObjectReady());
        std::string error;
        EXPECT_EQ(Road::Query(*clerk, "select Id, Name from Customers", &error),
                  (std::vector<std::vector<std::string>>{{"1", "Avery Lane"}}))
            << error;
        // A table whose reads are not audited, and a trusted login's read.
        EXPECT_EQ(Road::Query(*clerk, "select Amount from Prices", &error).size(), 1u) << error;
        EXPECT_EQ(Road::Query(*trusted, "select Name from Customers where Id = 1", &error).size(), 1u) << error;
    }
    const std::string to = LocalTimeText();

    std::string refused;
    ASSERT_TRUE(Eventually([&] { return (refused = rig->CollectNow()).empty(); })) << refused;
    std::string why;
    ASSERT_TRUE(Eventually([&] { return rig->Settled(why, 0); }, 300)) << why << "\n" << rig->LogTail();

    std::string error;
    const std::vector<Road::RepositoryRead> reads = rig->RepositoryReads(error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(reads.size(), 1u) << rig->LogTail();
    const Road::RepositoryRead& read = reads[0];
    EXPECT_EQ(read.login, "clerk");
    EXPECT_LE(from.substr(0, 19), read.time.substr(0, 19)) << read.time;
    EXPECT_LE(read.time.substr(0, 19), to.substr(0, 19)) << read.time;
    EXPECT_EQ(read.text, "select Id, Name from Customers");
    EXPECT_EQ(read.failed, "0");
    ASSERT_EQ(read.tables.size(), 1u) << ::testing::PrintToString(read.tables);
    // "dbo.Customers" and "Customers" name the same table.
    const std::string& table = read.tables[0];
    EXPECT_EQ(table.substr(table.find('.') == std::string::npos ? 0 : table.find('.') + 1), "Customers") << table;
    // The run's audit data file was carried and its row cleared.
    auto config = rig->Connect("sa");
    EXPECT_TRUE(Road::Query(*config, "select filename from corvane..corvAuditCollectDataFiles where status = 1").empty());
}

}  // namespace
