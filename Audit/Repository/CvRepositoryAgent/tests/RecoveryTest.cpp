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

ULONGLONG HistoryRow(const std::string& path, const char* repository, DWORD status) {
    CAuditRepositoryServerConfigDB db(RepAgentTesting::kServer, "sa", "secret", "corvane");
    ULONGLONG rowKey = 0;
    EXPECT_EQ(db.CreateHistoryRecord(path.c_str(), "2026-01-05 10:00:00.000", "2026-01-05 11:00:00.000",
                                     "AUDITED\\INST1", "sales", repository, rowKey),
              1);
    if (status != IMPORT_IMPORTING) {
        EXPECT_EQ(db.SetHistoryStatus(rowKey, status), 1);
    }
    return rowKey;
}

ULONGLONG FailedRow(const std::string& path, const char* repository) {
    return HistoryRow(path, repository, IMPORT_FAILED);
}

long long TransactionRows() {
    return std::stoll(Scalar(*Environment::Get().Repository().db, "select count(*) from corvtransactions"));
}

// The test repository's retention in days (0: kept for ever); the error, or "".
std::string SetRetention(DB& config, int days) {
    return RepAgentTesting::Exec(config, "update corvAuditRepRepositories set retainvalue = " + std::to_string(days) +
                                             " where repositoryname = '" + std::string(kRepo) + "'");
}

// Waits until the file has a second history row, imported (7); its history
// rows in `rows`.
bool ImportedAgain(const std::string& name, std::vector<std::string>& rows) {
    return Eventually([&] {
        rows = Environment::Get().History(name);
        return rows.size() == 2 && rows[1].rfind("7|", 0) == 0;
    });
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
    EXPECT_TRUE(ImportedAgain("recovery-failed.tmp", rows));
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

// One DELETE per time, each its own transaction, of table 1001.
Rowset DeletesAt(const std::vector<std::string>& times, int firstXact) {
    Rowset rows;
    for (size_t i = 0; i < times.size(); ++i) {
        char xid[32], lsn[40];
        std::snprintf(xid, sizeof xid, "0001:%08x", firstXact + static_cast<int>(i));
        std::snprintf(lsn, sizeof lsn, "00000002:%08x:0002", firstXact + static_cast<int>(i));
        rows.push_back({ImportRow::kKeyPart, TextRow({"id", std::to_string(firstXact + static_cast<int>(i))})});
        rows.push_back({ImportRow::kLogRecord,
                        LogRow(times[i], xid, "DELETE", "1001", "dbo", "51", "0001.00000010.0002", lsn)});
    }
    return rows;
}

// Two consecutive files of one database: the first's range ends where the
// second's begins, and a change at that instant is the first's; the second
// holds a transaction begun before its range. The second's import fails
// after writing its rows: recovery takes out exactly those rows and imports
// the file again, so every change is held once and the first file's change
// at the shared instant stays.
TEST(RecoveryTest, RecoveryTakesOutWhatTheFailedImportWroteAndNothingOfTheFileBeforeIt) {
    ASSERT_EQ(Environment::Get().Error(), "");
    std::filesystem::create_directories(Environment::Get().ArchiveDir());
    Environment::Get().WriteSettings();
    std::unique_ptr<DB> config = Environment::Get().Server().Connect();
    // Kept for ever, as the stranded test does.
    ASSERT_EQ(SetRetention(*config, 0), "");
    const std::string first = Environment::Get().ArchiveDir() + "/edge-first.tmp";
    const std::string second = Environment::Get().ArchiveDir() + "/edge-second.tmp";
    const Sections table = {{"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}}};
    Sections firstFile = table, secondFile = table;
    firstFile.push_back({"CSLD", DeletesAt({"2026-01-05 10:02:00.000", "2026-01-05 10:10:00.000"}, 1)});
    secondFile.push_back({"CSLD", DeletesAt({"2026-01-05 10:05:00.000", "2026-01-05 10:15:00.000"}, 3)});
    ASSERT_TRUE(WritePushFile(first, firstFile, kRepo, "AUDITED\\INST1", "edgedb", Time(2026, 1, 5, 10, 0, 0),
                              Time(2026, 1, 5, 10, 10, 0)));
    ASSERT_TRUE(WritePushFile(second, secondFile, kRepo, "AUDITED\\INST1", "edgedb", Time(2026, 1, 5, 10, 10, 0),
                              Time(2026, 1, 5, 10, 20, 0)));
    auto times = [] {
        return Rows(*Environment::Get().Repository().db,
                    "select t.TIME from corvtransactions t, corvdatabases d where t.DATABASEID = d.DATABASEID and "
                    "d.DATABASENAME = 'edgedb' order by t.TIME");
    };
    const std::vector<std::string> all = {"2026-01-05 10:02:00.000", "2026-01-05 10:05:00.000",
                                          "2026-01-05 10:10:00.000", "2026-01-05 10:15:00.000"};

    RepAgentTimings().recoveryIntervalMs = 1000;
    CAuditRepositoryAgentConfig settings;
    CAuditRepositoryMgr manager;
    ASSERT_EQ(manager.Initialize(&settings), 1);
    std::vector<std::string> rows;
    for (const std::string& file : {first, second}) {
        ASSERT_EQ(manager.ImportPushFile(file.c_str()), 1);
        const std::string name = std::filesystem::path(file).filename();
        EXPECT_TRUE(Eventually([&] {
            rows = Environment::Get().History(name);
            return rows.size() == 1 && rows[0].rfind("7|", 0) == 0;
        })) << name;
    }
    ASSERT_EQ(times(), all);
    // The second file's import as one that failed once its rows were in.
    const std::string secondRow = Scalar(*config, "select max(rowkey) from corvAuditRepHistory where pushfilename "
                                                  "like '%edge-second.tmp'");
    ASSERT_EQ(RepAgentTesting::Exec(*config, "update corvAuditRepHistory set status = 3 where rowkey = " + secondRow),
              "");
    EXPECT_TRUE(ImportedAgain("edge-second.tmp", rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 2), "4|");
    EXPECT_EQ(times(), all);
    EXPECT_EQ(Environment::Get().History("edge-first.tmp").size(), 1u);
    EXPECT_EQ(manager.Shutdown(), 1);
    RepAgentTimings().recoveryIntervalMs = 1800000;
    EXPECT_EQ(SetRetention(*config, 30), "");
}

// While the agent runs, an import whose closing write failed (the repository
// server refused the login) leaves its row at 2 with nothing here holding
// it: the recovery pass imports its file again, once. A row whose file an
// import of this agent still holds is left alone until that import lets go.
TEST(RecoveryTest, StrandedImportIsImportedOnceWhileTheAgentRunsAndAHeldOneIsLeftAlone) {
    ASSERT_EQ(Environment::Get().Error(), "");
    std::filesystem::create_directories(Environment::Get().ArchiveDir());
    Environment::Get().WriteSettings();
    // Kept for ever: the retention pass of the shortened cycle (every 48th)
    // would remove the files' old data while the test counts it.
    std::unique_ptr<DB> config = Environment::Get().Server().Connect();
    ASSERT_EQ(SetRetention(*config, 0), "");
    RepAgentTimings().recoveryIntervalMs = 1000;
    CAuditRepositoryAgentConfig settings;
    CAuditRepositoryMgr manager;
    ASSERT_EQ(manager.Initialize(&settings), 1);
    // Both rows are made after the agent came online, so the clearing of
    // the imports that a stopped agent left does not see them.
    const std::string stranded = Environment::Get().ArchiveDir() + "/recovery-stranded.tmp";
    const std::string held = Environment::Get().ArchiveDir() + "/recovery-held.tmp";
    // Each of its own source database: a recovery removes what its file's
    // source has in the file's time range before importing it again.
    ASSERT_TRUE(WriteFileFor(stranded, kRepo, SmallFile(5), "AUDITED\\INST1", "strandeddb"));
    ASSERT_TRUE(WriteFileFor(held, kRepo, SmallFile(2), "AUDITED\\INST1", "helddb"));
    const long long before = TransactionRows();
    std::vector<std::string> rows;
    {
        ImportHold hold = manager.HoldImport(held.c_str());
        ULONGLONG heldRow = HistoryRow(held, kRepo, IMPORT_IMPORTING);
        HistoryRow(stranded, kRepo, IMPORT_IMPORTING);
        EXPECT_TRUE(ImportedAgain("recovery-stranded.tmp", rows));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].substr(0, 2), "4|");
        EXPECT_NE(rows[1].find("Import verified"), std::string::npos) << rows[1];
        EXPECT_EQ(TransactionRows(), before + 5);
        // The pass that recovered the stranded row read the held one too.
        EXPECT_EQ(Scalar(*config, "select status from corvAuditRepHistory where rowkey = " + std::to_string(heldRow)),
                  "2");
    }
    // Let go of, the held row is stranded as well and recovered in its turn.
    EXPECT_TRUE(ImportedAgain("recovery-held.tmp", rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 2), "4|");
    EXPECT_EQ(TransactionRows(), before + 5 + 2);
    EXPECT_EQ(Environment::Get().History("recovery-stranded.tmp").size(), 2u);
    EXPECT_EQ(manager.Shutdown(), 1);
    RepAgentTimings().recoveryIntervalMs = 1800000;
    EXPECT_EQ(SetRetention(*config, 30), "");
}

}  // namespace
