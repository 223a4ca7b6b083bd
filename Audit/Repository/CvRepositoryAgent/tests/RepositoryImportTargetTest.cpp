// A push file imported into a repository through the agent's own
// repository object: its id generators reserve their numbers in the
// configuration database, its server object gives the login, and the
// session ranges it records keep a second import of the same range from
// writing its sessions again.
#include <gtest/gtest.h>

#include "PushFileImportSupport.h"
#include "Repository.h"
#include "RepositoryAgentTestSupport.h"
#include "RepositoryImportTarget.h"
#include "SrvObj.h"

namespace {

TEST(RepositoryImportTarget, ImportsThroughTheRepositoryObject) {
    RepAgentTesting::RepositoryServer server;
    ASSERT_EQ(server.Start(), "");
    RepositoryDatabase repo("importrepo", RepAgentTesting::kServer);
    for (const std::string& failed : repo.failedBatches) ADD_FAILURE() << failed;
    std::unique_ptr<DB> config = server.Connect();
    ASSERT_EQ(RepAgentTesting::Exec(*config, "insert into corvAuditRepRepositories (repositoryname, databasename, status, "
                                             "retainvalue, archivedir, version, lasttid) values ('(local)\\REPO:importrepo', "
                                             "'importrepo', 1, 30, '" + server.ArchiveDir() + "', '2.3.1005.175.0', 0)"),
              "");
    CSrvObj* srv = new CSrvObj(RepAgentTesting::kServer, "sa", "secret", "corvane", "SQL");
    CRepository* repository = new CRepository("(local)\\REPO:importrepo", 30, 2, server.ArchiveDir().c_str(), srv, 1);
    srv->Release();
    {
        RepositoryImportTarget target(repository);
        Sections file = {
            {"CSLI",
             {{ImportRow::kLogin, SessionRowText("", "2026-01-05 10:00:00.000", 51, "alice")},
              {ImportRow::kLogout, SessionRowText("2026-01-05 10:30:00.000", "2026-01-05 10:00:00.000", 51, "alice")}}},
            {"CSSO", {{ImportRow::kSchemaObject, TextRow({"dbo.orders", "1001", "TABL", "0"})}}},
            {"CSLD",
             {{ImportRow::kKeyPart, TextRow({"id", "7"})},
              {ImportRow::kLogRecord, LogRow("2026-01-05 10:10:00.000", "001a:000000ff", "DELETE", "1001", "dbo", "51",
                                             "0001.00000010.0002", "00000001:00000010:0002")},
              {ImportRow::kColumnDetail, TextRow({"qty", "5", ""})}}},
        };
        TempDir dir;
        std::string path = dir / "file.cvp";
        ASSERT_TRUE(WritePushFile(path, file));
        {
            CvExportSchema schema;
            ASSERT_EQ(ImportPushFile(path, target, schema), 0);
            EXPECT_EQ(schema.TransactionRowCount(), 1u);
        }
        DB& db = *repo.db;
        EXPECT_EQ(Rows(db, "select count(*) from corvsessions"), std::vector<std::string>{"1"});
        std::vector<std::string> tx = Rows(db, "select t.ACTIVITYID, t.SESSIONID, s.SESSIONID, t.OPCODEID, k.VALUE from "
                                               "corvtransactions t, corvsessions s, corvkeys k where t.KEYID = k.KEYID");
        ASSERT_EQ(tx.size(), 1u);
        std::vector<std::string> parts;
        for (size_t at = 0, bar; at <= tx[0].size(); at = bar + 1) {
            bar = tx[0].find('|', at);
            if (bar == std::string::npos) bar = tx[0].size();
            parts.push_back(tx[0].substr(at, bar - at));
        }
        EXPECT_EQ(parts[1], parts[2]) << "the transaction belongs to alice's session";
        EXPECT_EQ(parts[3], "3");
        EXPECT_EQ(parts[4], "7");
        EXPECT_EQ(Rows(db, "select count(*) from corvdetails"), std::vector<std::string>{"1"});

        // The range recorded after the first import: a second import of the
        // same file writes its activity again but no sessions.
        SYSTEMTIME from = Time(2026, 1, 5, 10, 0, 0), to = Time(2026, 1, 5, 11, 0, 0);
        repository->IncludeSessionRange(1, from, to);
        {
            CvExportSchema schema;
            ASSERT_EQ(ImportPushFile(path, target, schema), 0);
        }
        EXPECT_EQ(Rows(db, "select count(*) from corvsessions"), std::vector<std::string>{"1"});
        EXPECT_EQ(Rows(db, "select count(*) from corvtransactions"), std::vector<std::string>{"2"});
        EXPECT_EQ(Rows(db, "select count(distinct ACTIVITYID) from corvtransactions"), std::vector<std::string>{"2"});
    }
    EXPECT_EQ(repository->Release(), 0) << "every import gave its reference back";
}

}  // namespace
