// Recovery in the running manager, with the cycle shortened to one second:
// a failed import whose file is in the archive is aborted and imported
// again; a failed import of a repository that the agent does not hold is
// left alone without holding up the others.
#include <gtest/gtest.h>

#include <filesystem>

#include "ImportHistoryStatus.h"
#include "RepositoryAgentTimings.h"
#include "RepositoryMgr.h"
#include "RepositoryMgrTestSupport.h"
#include "RepositoryServerConfigDB.h"

namespace {

using namespace MgrTesting;

ULONGLONG FailedRow(const std::string& path, const char* repository) {
    CAuditRepositoryServerConfigDB db(RepAgentTesting::kServer, "sa", "secret", "corvane");
    ULONGLONG rowKey = 0;
    EXPECT_EQ(db.CreateHistoryRecord(path.c_str(), "2026-01-05 10:00:00.000", "2026-01-05 11:00:00.000",
                                     "AUDITED\\INST1", "sales", repository, rowKey),
              1);
    EXPECT_EQ(db.SetHistoryStatus(rowKey, IMPORT_FAILED), 1);
    return rowKey;
}

TEST(RecoveryTest, FailedImportsAreImportedAgainAndOrphanRowsSkipped) {
    ASSERT_EQ(Environment::Get().Error(), "");
    std::filesystem::create_directories(Environment::Get().ArchiveDir());
    Environment::Get().WriteSettings();
    // A repository of the configuration database that is not online, so
    // the agent does not register it.
    std::unique_ptr<DB> config = Environment::Get().Server().Connect();
    ASSERT_EQ(RepAgentTesting::Exec(*config, "insert into corvAuditRepRepositories (repositoryname, databasename, "
                                             "status, retainvalue, archivedir, version, lasttid) values "
                                             "('(local)\\REPO:offrepo', 'offrepo', 0, 30, '/nowhere', "
                                             "'2.3.1005.175.0', 0)"),
              "");
    const std::string orphan = Environment::Get().ArchiveDir() + "/recovery-orphan.tmp";
    const std::string failed = Environment::Get().ArchiveDir() + "/recovery-failed.tmp";
    ASSERT_TRUE(WriteFileFor(orphan, "(local)\\REPO:offrepo", SmallFile()));
    ASSERT_TRUE(WriteFileFor(failed, kRepo, SmallFile(4)));
    ULONGLONG orphanRow = FailedRow(orphan, "(local)\\REPO:offrepo");
    FailedRow(failed, kRepo);
    const std::string before =
        Scalar(*Environment::Get().Repository().db, "select count(*) from corvtransactions");

    RepAgentTimings().recoveryIntervalMs = 1000;
    CAuditRepositoryAgentConfig settings;
    CAuditRepositoryMgr manager;
    ASSERT_EQ(manager.Initialize(&settings), 1);
    std::vector<std::string> rows;
    EXPECT_TRUE(Eventually([&] {
        rows = Environment::Get().History("recovery-failed.tmp");
        return rows.size() == 2 && rows[1].rfind("7|", 0) == 0;
    }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 2), "4|");
    EXPECT_EQ(rows[1].substr(0, 2), "7|");
    EXPECT_NE(rows[1].find("Import verified"), std::string::npos) << rows[1];
    EXPECT_EQ(std::stoll(Scalar(*Environment::Get().Repository().db, "select count(*) from corvtransactions")),
              std::stoll(before) + 4);
    EXPECT_EQ(Scalar(*config, "select status from corvAuditRepHistory where rowkey = " + std::to_string(orphanRow)),
              "3");
    EXPECT_EQ(manager.Shutdown(), 1);
    RepAgentTimings().recoveryIntervalMs = 1800000;
}

}  // namespace
