// Recovery, retention, truncation and restore against the SQL Server
// stand-in, through a host of the test's own that plays the repository
// manager: it lists one repository server, knows the repositories the test
// registers and records the imports and truncations asked of it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "ImportHistoryStatus.h"
#include "NetTestSupport.h"
#include "PushFileImportSupport.h"
#include "Repository.h"
#include "RepositoryAgentTestSupport.h"
#include "RepositoryMaintenance.h"
#include "RepositoryServerConfigDB.h"
#include "SrvObj.h"
#include "TimeUtil.h"

namespace {

using RepAgentTesting::kServer;
constexpr int kGenerous = 120000;
constexpr const char* kImportRepo = "(local)\\REPO:importrepo";
constexpr const char* kGoneRepo = "(local)\\REPO:gonerepo";

bool WaitUntilTrue(const std::function<bool()>& condition) { return WaitUntil(condition, kGenerous); }

class Owner : public ICSrvObjParentCallback {
public:
    int BringOnline(CSrvObj*) override { return 1; }
};

class RecordingHost : public IRepositoryMaintenanceHost {
public:
    void IterateServers(const std::function<int(CSrvObj*)>& visit) override {
        std::vector<CSrvObj*> servers;
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            servers = m_servers;
        }
        for (CSrvObj* server : servers) visit(server);
    }
    CRepository* FindRepository(const char* name) override {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto it = m_repositories.find(name);
        if (it == m_repositories.end()) return nullptr;
        it->second->AddRef();
        return it->second;
    }
    void ForEachRepository(const std::function<void(CRepository*)>& visit) override {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        for (auto& [name, repository] : m_repositories) visit(repository);
    }
    int ImportPushFile(const char* path) override {
        Record("import " + std::string(path));
        return 1;
    }
    int ImportPushFileInto(const char* path, CSrvObj* server, CRepository* repository) override {
        Record("restore " + std::string(path) + " into " + repository->GetName() + " on " + server->GetServerName());
        return 1;
    }
    int QueueTruncation(CRepository* repository, const SYSTEMTIME& before) override {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        truncations.push_back({repository->GetName(), before, maintenance ? maintenance->CurrentCycle() : 0});
        m_changed.notify_all();
        return 1;
    }
    bool IsImportActive(DWORD, const char* path) override {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (whileAsked) whileAsked(path);
        return activeImports.count(path) != 0;
    }

    void AddServer(CSrvObj* server) {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_servers.push_back(server);
    }
    void AddRepository(CRepository* repository) {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_repositories[repository->GetName()] = repository;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        return m_calls;
    }
    bool WaitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::recursive_mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(kGenerous), condition);
    }

    struct Truncation {
        std::string repository;
        SYSTEMTIME before;
        DWORD cycle;
    };
    std::vector<Truncation> truncations;     // guarded by m_lock
    std::set<std::string> activeImports;     // guarded by m_lock
    // Runs when the maintenance asks whether a file's import is active:
    // what an import may do between the reading of its row and the question.
    std::function<void(const std::string&)> whileAsked;  // guarded by m_lock
    CRepositoryMaintenance* maintenance = nullptr;

private:
    void Record(const std::string& call) {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_calls.push_back(call);
        m_changed.notify_all();
    }
    std::recursive_mutex m_lock;
    std::condition_variable_any m_changed;
    std::vector<CSrvObj*> m_servers;
    std::map<std::string, CRepository*> m_repositories;
    std::vector<std::string> m_calls;
};

// The stand-in server with two repositories in its configuration database
// (importrepo, registered with the agent, and gonerepo, which is not) and
// a server object that is online.
class MaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_server.Start(), "");
        m_database = std::make_unique<RepositoryDatabase>("importrepo", kServer);
        m_config = m_server.Connect();
        for (const char* row : {"'(local)\\REPO:importrepo', 'importrepo'", "'(local)\\REPO:gonerepo', 'gonerepo'"})
            ASSERT_EQ(RepAgentTesting::Exec(*m_config, std::string("insert into corvAuditRepRepositories (repositoryname, "
                                                                   "databasename, status, retainvalue, archivedir, "
                                                                   "version, lasttid) values (") +
                                                           row + ", 1, 30, '" + m_server.ArchiveDir() +
                                                           "', '2.3.1005.175.0', 0)"),
                      "");
        m_srv = new CSrvObj(kServer, "sa", "secret", "corvane", "SQL Server");
        ASSERT_EQ(m_srv->Initialize(&m_owner), 1);
        m_repository = new CRepository(kImportRepo, 30, RepositoryId(kImportRepo), m_server.ArchiveDir().c_str(), m_srv, 1);
        m_host.AddServer(m_srv);
        m_host.AddRepository(m_repository);
    }
    void TearDown() override {
        if (m_repository) m_repository->Release();
        if (m_srv) {
            m_srv->Shutdown();
            m_srv->Release();
        }
    }

    DWORD RepositoryId(const char* name) {
        return static_cast<DWORD>(std::stoul(RepAgentTesting::Scalar(
            *m_config, std::string("select repositoryid from corvAuditRepRepositories where repositoryname = '") +
                           name + "'")));
    }
    // A history row of the repository in the status, for a push file at path.
    ULONGLONG HistoryRow(const char* repository, const std::string& path, DWORD status,
                         const char* dataStart = "2026-01-05 10:00:00.000") {
        CAuditRepositoryServerConfigDB db(kServer, "sa", "secret", "corvane");
        ULONGLONG rowKey = 0;
        EXPECT_EQ(db.CreateHistoryRecord(path.c_str(), dataStart, "2026-01-05 11:00:00.000", "AUDITED\\INST1", "sales",
                                         repository, rowKey),
                  1);
        EXPECT_EQ(db.SetHistoryStatus(rowKey, status), 1);
        return rowKey;
    }
    std::string Status(ULONGLONG rowKey) {
        return RepAgentTesting::Scalar(*m_config,
                                       "select status from corvAuditRepHistory where rowkey = " + std::to_string(rowKey));
    }
    std::string WriteFile(const std::string& name) {
        std::string path = m_server.Dir() / name;
        EXPECT_TRUE(PushFileTesting::WritePushFile(path, {{"CSLD", {}}}));
        return path;
    }

    RepAgentTesting::RepositoryServer m_server;
    std::unique_ptr<RepositoryDatabase> m_database;
    std::unique_ptr<DB> m_config;
    Owner m_owner;
    CSrvObj* m_srv = nullptr;
    CRepository* m_repository = nullptr;
    RecordingHost m_host;
};

TEST_F(MaintenanceTest, FailedImportIsAbortedAndImportedAgain) {
    const std::string path = WriteFile("a.cvp");
    ULONGLONG row = HistoryRow(kImportRepo, path, IMPORT_FAILED);
    CRepositoryMaintenance maintenance(m_host);
    EXPECT_EQ(maintenance.CheckOneServerHistory(m_srv), 1);
    EXPECT_EQ(Status(row), "4");
    EXPECT_EQ(m_host.Calls(), std::vector<std::string>{"import " + path});
}

// Importing the file beside what the failed attempt left would hold its
// rows twice: while they cannot be taken out, the row stays failed and the
// file is not imported.
TEST_F(MaintenanceTest, FailedImportWhoseRowsCannotBeRemovedStaysFailed) {
    const std::string path = WriteFile("a.cvp");
    ULONGLONG row = HistoryRow(kImportRepo, path, IMPORT_FAILED);
    ASSERT_EQ(RepAgentTesting::Exec(*m_database->db, "drop procedure corvtruncaterep"), "");
    CRepositoryMaintenance maintenance(m_host);
    EXPECT_EQ(maintenance.CheckOneServerHistory(m_srv), 1);
    EXPECT_EQ(Status(row), "3");
    EXPECT_TRUE(m_host.Calls().empty());
}

// The orphan row is the oldest: with the pass ended at it, the file behind
// it would never be recovered.
TEST_F(MaintenanceTest, RowOfAnUnregisteredRepositoryIsSkippedAndLaterRowsRecovered) {
    const std::string orphanPath = WriteFile("orphan.cvp");
    const std::string path = WriteFile("b.cvp");
    ULONGLONG orphan = HistoryRow(kGoneRepo, orphanPath, IMPORT_FAILED);
    ULONGLONG row = HistoryRow(kImportRepo, path, IMPORT_FAILED);
    RepAgentTesting::LogCapture log;
    CRepositoryMaintenance maintenance(m_host);
    EXPECT_EQ(maintenance.CheckOneServerHistory(m_srv), 1);
    EXPECT_EQ(Status(orphan), "3");
    EXPECT_EQ(Status(row), "4");
    EXPECT_EQ(m_host.Calls(), std::vector<std::string>{"import " + path});
    EXPECT_NE(log.Text().find("Repository '(local)\\REPO:gonerepo' is not registered with this agent"),
              std::string::npos);
}

TEST_F(MaintenanceTest, FileMissingFromTheArchiveStaysFailed) {
    ULONGLONG row = HistoryRow(kImportRepo, m_server.Dir() / "gone.cvp", IMPORT_FAILED);
    RepAgentTesting::LogCapture log;
    CRepositoryMaintenance maintenance(m_host);
    EXPECT_EQ(maintenance.CheckOneServerHistory(m_srv), 1);
    EXPECT_EQ(Status(row), "3");
    EXPECT_TRUE(m_host.Calls().empty());
    EXPECT_NE(log.Text().find("Could not open intermediate file"), std::string::npos);
}

TEST_F(MaintenanceTest, StoppedImportsBecomeFailedButRunningOnesAreLeftAlone) {
    const std::string running = m_server.Dir() / "running.cvp";
    const std::string stopped = m_server.Dir() / "stopped.cvp";
    ULONGLONG runningRow = HistoryRow(kImportRepo, running, IMPORT_IMPORTING);
    ULONGLONG stoppedRow = HistoryRow(kImportRepo, stopped, IMPORT_IMPORTING);
    // The host's record of its queued and running imports.
    m_host.activeImports.insert(running);
    CRepositoryMaintenance maintenance(m_host);
    EXPECT_EQ(maintenance.CleanupServerStoppedImports(m_srv), 1);
    EXPECT_EQ(Status(runningRow), "2");
    EXPECT_EQ(Status(stoppedRow), "3");
}

// An import whose closing write failed (its login was refused) leaves its
// row at 2 with no import of it left here: the next pass recovers it, once,
// and leaves the row of an import that is still running as it is.
TEST_F(MaintenanceTest, RecoveryPassRecoversStrandedImportsAndLeavesRunningOnes) {
    const std::string stranded = WriteFile("stranded.cvp");
    const std::string running = WriteFile("running.cvp");
    ULONGLONG strandedRow = HistoryRow(kImportRepo, stranded, IMPORT_IMPORTING);
    ULONGLONG runningRow = HistoryRow(kImportRepo, running, IMPORT_IMPORTING);
    m_host.activeImports.insert(running);
    CRepositoryMaintenance maintenance(m_host);
    EXPECT_EQ(maintenance.CheckOneServerHistory(m_srv), 1);
    EXPECT_EQ(Status(strandedRow), "4");
    EXPECT_EQ(Status(runningRow), "2");
    EXPECT_EQ(m_host.Calls(), std::vector<std::string>{"import " + stranded});
    // A second pass finds nothing more to do.
    EXPECT_EQ(maintenance.CheckOneServerHistory(m_srv), 1);
    EXPECT_EQ(m_host.Calls(), std::vector<std::string>{"import " + stranded});
    EXPECT_EQ(Status(runningRow), "2");
}

// The import closes its row after the pass read it at 2 and before the
// pass asks whether the import is still active: its final status stands
// and the verified file is not imported a second time.
TEST_F(MaintenanceTest, RowClosedWhileThePassLooksAtItKeepsItsFinalStatus) {
    const std::string path = WriteFile("closing.cvp");
    ULONGLONG row = HistoryRow(kImportRepo, path, IMPORT_IMPORTING);
    m_host.whileAsked = [&](const std::string& asked) {
        if (asked != path) return;
        CAuditRepositoryServerConfigDB db(kServer, "sa", "secret", "corvane");
        EXPECT_EQ(db.SetHistoryStatus(row, IMPORT_COMPLETE_ARCHIVED), 1);
    };
    CRepositoryMaintenance maintenance(m_host);
    EXPECT_EQ(maintenance.CheckOneServerHistory(m_srv), 1);
    EXPECT_EQ(Status(row), "7");
    EXPECT_TRUE(m_host.Calls().empty());
    m_host.whileAsked = nullptr;
}

TEST_F(MaintenanceTest, RecoveryWorkerRecoversOnItsCycleAndStops) {
    const std::string path = WriteFile("c.cvp");
    ULONGLONG row = HistoryRow(kImportRepo, path, IMPORT_FAILED);
    CRepositoryMaintenance maintenance(m_host);
    maintenance.SetRecoveryInterval(1000);
    ASSERT_EQ(maintenance.Start(), 1);
    ASSERT_TRUE(WaitUntilTrue([&] { return !m_host.Calls().empty(); }));
    // A second failed import that turns up later is found by a later cycle.
    const std::string later = WriteFile("d.cvp");
    ULONGLONG laterRow = HistoryRow(kImportRepo, later, IMPORT_FAILED);
    ASSERT_TRUE(WaitUntilTrue([&] { return m_host.Calls().size() >= 2; }));
    EXPECT_EQ(maintenance.Stop(), 1);
    EXPECT_EQ(m_host.Calls(), (std::vector<std::string>{"import " + path, "import " + later}));
    EXPECT_EQ(Status(row), "4");
    EXPECT_EQ(Status(laterRow), "4");
    EXPECT_GE(maintenance.CurrentCycle(), 1u);
}

TEST_F(MaintenanceTest, RestoreImportsTheArchivedFilesOfTheRangeIntoTheDestination) {
    // The destination: a second repository registered on the same server.
    const std::string early = m_server.Dir() / "early.cvp";
    const std::string late = m_server.Dir() / "late.cvp";
    const std::string outside = m_server.Dir() / "outside.cvp";
    HistoryRow(kImportRepo, late, IMPORT_COMPLETE_ARCHIVED, "2026-01-05 12:00:00.000");
    HistoryRow(kImportRepo, early, IMPORT_COMPLETE_ARCHIVED, "2026-01-05 10:00:00.000");
    HistoryRow(kImportRepo, outside, IMPORT_COMPLETE_ARCHIVED, "2026-01-06 10:00:00.000");
    CRepositoryMaintenance maintenance(m_host);
    SYSTEMTIME from = Time(2026, 1, 5, 0, 0, 0), to = Time(2026, 1, 6, 0, 0, 0);
    ASSERT_EQ(maintenance.RestoreFromArchive(kImportRepo, from, to, kServer, "gonerepo", "sa", "secret"), 1);
    ASSERT_TRUE(WaitUntilTrue([&] { return maintenance.RunningRestores() == 0; }));
    EXPECT_EQ(m_host.Calls(), (std::vector<std::string>{
                                  "restore " + early + " into " + kGoneRepo + " on " + kServer,
                                  "restore " + late + " into " + kGoneRepo + " on " + kServer,
                              }));
    EXPECT_EQ(maintenance.Stop(), 1);
}

TEST_F(MaintenanceTest, RestoreIntoAnUnlistedRepositoryImportsNothing) {
    HistoryRow(kImportRepo, m_server.Dir() / "e.cvp", IMPORT_COMPLETE_ARCHIVED);
    RepAgentTesting::LogCapture log;
    CRepositoryMaintenance maintenance(m_host);
    SYSTEMTIME from = Time(2026, 1, 5, 0, 0, 0), to = Time(2026, 1, 6, 0, 0, 0);
    ASSERT_EQ(maintenance.RestoreFromArchive(kImportRepo, from, to, kServer, "nosuchrepo", "sa", "secret"), 1);
    ASSERT_TRUE(WaitUntilTrue([&] { return maintenance.RunningRestores() == 0; }));
    EXPECT_TRUE(m_host.Calls().empty());
    EXPECT_NE(log.Text().find("Failed to resolve repository id for repository '(local)\\REPO:importrepo'"),
              std::string::npos);
    EXPECT_EQ(maintenance.RestoreFromArchive("(local)\\REPO:unknown", from, to, kServer, "gonerepo", "sa", "x"), 0);
}

TEST_F(MaintenanceTest, TruncationOnRequestIsQueuedForARegisteredRepositoryOnly) {
    CRepositoryMaintenance maintenance(m_host);
    SYSTEMTIME before = Time(2026, 1, 1, 0, 0, 0);
    EXPECT_EQ(maintenance.TruncateRepository(kImportRepo, before), 1);
    EXPECT_EQ(maintenance.TruncateRepository(kGoneRepo, before), 0);
    ASSERT_EQ(m_host.truncations.size(), 1u);
    EXPECT_EQ(m_host.truncations[0].repository, kImportRepo);
    EXPECT_EQ(CompareTime(&m_host.truncations[0].before, &before), 0);
}

// Retention needs no database: repositories without a server.
TEST(RetentionTest, FirstPassAtCycle48AndRetainZeroNeverTruncated) {
    RecordingHost host;
    CRepository* kept = new CRepository("S:kept", 0, 1, "", nullptr, 1);
    CRepository* aged = new CRepository("S:aged", 30, 2, "", nullptr, 1);
    host.AddRepository(kept);
    host.AddRepository(aged);
    {
        CRepositoryMaintenance maintenance(host);
        host.maintenance = &maintenance;
        maintenance.SetRecoveryInterval(1);
        ASSERT_EQ(maintenance.Start(), 1);
        ASSERT_TRUE(host.WaitFor([&] { return host.truncations.size() >= 2; }));
        EXPECT_EQ(maintenance.Stop(), 1);
        host.maintenance = nullptr;
    }
    ASSERT_GE(host.truncations.size(), 2u);
    EXPECT_EQ(host.truncations[0].cycle, 48u);
    EXPECT_EQ(host.truncations[1].cycle, 96u);
    for (const auto& truncation : host.truncations) {
        EXPECT_EQ(truncation.repository, "S:aged");
        EXPECT_EQ(truncation.before.wMilliseconds, 0);
    }
    // 30 days of 86,400 seconds before the time of the pass.
    SYSTEMTIME today{};
    GetLocalTime(&today);
    int64_t age = SYSTEMTIMEToTicks(today) - SYSTEMTIMEToTicks(host.truncations[0].before);
    EXPECT_GE(age, 30 * 86400 - 3600);
    EXPECT_LE(age, 30 * 86400 + 3600);
    kept->Release();
    aged->Release();
}

}  // namespace
