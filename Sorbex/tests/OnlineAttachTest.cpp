// The log reader's connect and attach against the SQL Server stand-in with
// the real CvServer library loaded: an imaged database's online log read
// through the log server over the named pipe, and over TCP when no pipe can
// be made, walked record for record against the image builder's manifest;
// log backups with the online log; the summary's figures; the server's own
// list of VLFs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CSorbex.h"
#include "DB.h"
#include "ImageBuilder.h"
#include "ServedDatabase.h"
#include "Sorbex.h"
#include "log/SorbexFrame.h"
#include "StringUtil.h"
#include "log/VlogDatabase.h"
#include "log/logblock.h"
#include "log/vlog.h"

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

namespace {

constexpr const char* kLogin = SorbexTesting::ServedDatabase::kLogin;
constexpr const char* kPassword = SorbexTesting::ServedDatabase::kPassword;

// Two VLFs of four blocks; the last checkpoint is the log's last record, so
// that the online log reads to the end.
std::string Script(const std::string& database, bool backup) {
    std::string s = "database " + database + " dbid=7 version=8\ndatafile pages=32\nvlf size=10KB count=4\n"
                    "time 2026-12-14T09:00:00\n"
                    "begin T1 name=NewOrder uid=1 spid=51\n"
                    "insert T1 object=1977058079 body=1000080001000000020000000000\n";
    // With a backup, enough rows that the log runs into its second VLF
    // before the backup is taken.
    for (int i = 0; backup && i < 40; ++i) s += "insert T1 object=1977058079 body=1000080001000000020000000000\n";
    s += "commit T1\n";
    if (backup) s += "backup log first.trn time=2026-12-14T09:05:00\n";
    s += "time 2026-12-14T09:07:10\n"
         "begin T2 name=Restock uid=1 spid=53\n"
         "delete T2 object=1977058079 body=1000080002000000030000000000\n"
         "insert T2 object=1977058079 body=1000080002000000050000000000\n"
         "commit T2\n"
         "checkpoint\n";
    return s;
}

// BEGIN_CKPT, the transactions it lists, END_CKPT.
bool IsCheckpointOp(uint8_t op) { return op >= LOP_BEGIN_CKPT && op <= LOP_END_CKPT; }

struct Walked {
    LSN lsn;
    uint8_t op;
};

class OnlineAttachTest : public ::testing::Test {
protected:
    // Builds the image and starts the stand-in serving it, with CvServer's
    // procedures registered and its components started.
    void Serve(const std::string& database, bool backup) { m_served.Serve(Script(database, backup), false); }

    static std::vector<Walked> WalkForward(CSorbex& handle) {
        std::vector<Walked> out;
        CVlog* vlog = handle.GetCurrentVlog();
        EXPECT_EQ(vlog->Rewind(), 1) << SbxGetLastErrorMsg();
        for (;;) {
            const uint8_t* record = nullptr;
            LSN lsn{};
            if (!vlog->GetNextRecord(&record, &lsn)) {
                ADD_FAILURE() << SbxGetLastErrorMsg();
                break;
            }
            if (record == nullptr) break;
            out.push_back({lsn, RecordOpcode(record)});
        }
        return out;
    }

    // The walk holds the manifest's records in order; anything after them
    // is the checkpoint that the attach itself ran.
    void ExpectManifestWalk(const std::vector<Walked>& walked) {
        ASSERT_GE(walked.size(), m_manifest.records.size());
        for (size_t i = 0; i < m_manifest.records.size(); ++i) {
            const Image::ManifestRecord& m = m_manifest.records[i];
            SCOPED_TRACE(Image::LsnText(m.lsn));
            EXPECT_EQ(walked[i].lsn.vlfNum, m.lsn.seq);
            EXPECT_EQ(walked[i].lsn.blockNum, m.lsn.block);
            EXPECT_EQ(walked[i].lsn.slotNum, m.lsn.slot);
            EXPECT_EQ(walked[i].op, m.op);
        }
        for (size_t i = m_manifest.records.size(); i < walked.size(); ++i)
            EXPECT_TRUE(IsCheckpointOp(walked[i].op)) << static_cast<int>(walked[i].op);
    }

    int Attach(CSorbex& handle, const std::string& database, int online, uint32_t count = 0,
               const char16_t* const* names = nullptr) {
        int32_t internal = -1, flag = -1, complete = -1;
        const int ok = handle.AttachVirtualLog(database.c_str(), online, 0, count, names, &internal, &flag, &complete);
        m_complete = complete;
        m_flag = flag;
        return ok;
    }

    SorbexTesting::ServedDatabase m_served;
    const Image::ImageManifest& m_manifest = m_served.Manifest();
    int32_t m_complete = -1;
    int32_t m_flag = -1;
};

TEST_F(OnlineAttachTest, TheOnlineLogOverThePipeWalksTheManifestsRecords) {
    ASSERT_NO_FATAL_FAILURE(Serve("Ledger", false));
    CSorbex handle;
    ASSERT_EQ(handle.Connect("(local)", kLogin, kPassword), 1) << SbxGetLastErrorMsg();
    EXPECT_TRUE(handle.HoldsPassword());
    ASSERT_EQ(Attach(handle, "Ledger", 1), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(handle.GetTransport(), 1);
    EXPECT_EQ(handle.GetServerName(), ".");
    EXPECT_EQ(m_complete, 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(m_flag, 0);
    ExpectManifestWalk(WalkForward(handle));

    // The summary's figures are the image's.
    LOG_SUMMARY summary;
    std::memset(&summary, 0x5A, sizeof summary);
    ASSERT_EQ(handle.GetLogSummary(&summary), 1);
    EXPECT_EQ(summary.fileCount, 1);
    // The VLFs the log has used; those never used are not read.
    uint64_t allBytes = 0;
    for (const Image::ManifestVlf& v : m_manifest.vlfs)
        if (v.seq != 0) allBytes += v.size;
    ASSERT_GT(allBytes, 0u);
    EXPECT_EQ(summary.allBytes, allBytes);
    EXPECT_EQ(summary.truncLogOnChkpt, 0);
    EXPECT_EQ(summary.reserved, 0u);
    EXPECT_EQ(summary.filteredCount, 0u);
    EXPECT_EQ(summary.lastLogBackup.wYear, 0);
    EXPECT_EQ(summary.lastDbBackup.wYear, 0);
    const Image::ManifestRecord& first = m_manifest.records.front();
    EXPECT_EQ(summary.firstTime.wYear, 2026);
    EXPECT_EQ(summary.firstTime.wHour, 9);
    EXPECT_EQ(summary.firstTime.wMinute, 0);
    (void)first;
    EXPECT_GE(CompareLsn(summary.lastCkptLsn, LSN{m_manifest.lastCheckpointLsn.seq, m_manifest.lastCheckpointLsn.block,
                                                  m_manifest.lastCheckpointLsn.slot}),
              0);
    for (uint8_t b : summary.unused) EXPECT_EQ(b, 0);

    handle.DetachLog();
    EXPECT_FALSE(handle.IsAttached());
    handle.Disconnect();
}

// The connection keeps what the log attach procedure needs: the handle
// attaches again after a detach and after an attach that failed, and only
// Disconnect lets go of the password.
TEST_F(OnlineAttachTest, AConnectedHandleAttachesAgainAfterADetachAndAfterAFailedAttach) {
    ASSERT_NO_FATAL_FAILURE(Serve("Ledger", false));
    CSorbex handle;
    ASSERT_EQ(handle.Connect("(local)", kLogin, kPassword), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(Attach(handle, "Ledger", 1), 1) << SbxGetLastErrorMsg();
    handle.DetachLog();
    ASSERT_EQ(Attach(handle, "Ledger", 1), 1) << SbxGetLastErrorMsg();
    ExpectManifestWalk(WalkForward(handle));
    EXPECT_EQ(Attach(handle, "NoSuchDatabase", 1), 0);
    EXPECT_FALSE(handle.IsAttached());
    ASSERT_EQ(Attach(handle, "Ledger", 1), 1) << SbxGetLastErrorMsg();
    ExpectManifestWalk(WalkForward(handle));
    EXPECT_TRUE(handle.HoldsPassword());
    handle.Disconnect();
    EXPECT_FALSE(handle.HoldsPassword());
}

// With no pipe to be made on the server's machine (a file stands where its
// pipe folder would be), the attach takes the TCP form.
TEST_F(OnlineAttachTest, WithoutAPipeTheOnlineLogIsReadOverTcp) {
    ASSERT_NO_FATAL_FAILURE(Serve("Ledger", false));
    ASSERT_TRUE(SqlStandin::Testing::WriteFile(m_served.Root() + "/pipe", "not a folder"));
    CSorbex handle;
    ASSERT_EQ(handle.Connect("(local)", kLogin, kPassword), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(Attach(handle, "Ledger", 1), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(handle.GetTransport(), 0);
    EXPECT_EQ(m_complete, 1);
    ExpectManifestWalk(WalkForward(handle));
}

TEST_F(OnlineAttachTest, ADatabaseNameWithABracketAttaches) {
    ASSERT_NO_FATAL_FAILURE(Serve("we]ird", false));
    CSorbex handle;
    ASSERT_EQ(handle.Connect("(local)", kLogin, kPassword), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(Attach(handle, "we]ird", 1), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(handle.GetTransport(), 1);
    ExpectManifestWalk(WalkForward(handle));
    // Its file names come from "[we]]ird]..sysfiles".
    const VLOG_FILE* file = handle.GetCurrentVlog()->GetLogFile(0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(WideStringToTString(file->name), m_manifest.logPath);
}

// Backups given with the online flag: the log starts at the backup, whose
// VLFs come before the online log's.
TEST_F(OnlineAttachTest, BackupsWithTheOnlineLogStartAtTheBackup) {
    ASSERT_NO_FATAL_FAILURE(Serve("Ledger", true));
    ASSERT_FALSE(m_manifest.backups.empty());
    // The backup holds a VLF before the one of the last backup LSN: the
    // online log's copy of that VLF is passed over, the backup's is read.
    ASSERT_LT(m_manifest.backups.front().first.seq, m_manifest.lastBackupLsn.seq);
    const std::u16string backup = fs::path(m_manifest.backups.front().path).u16string();
    const char16_t* names[] = {backup.c_str()};
    CSorbex handle;
    ASSERT_EQ(handle.Connect("(local)", kLogin, kPassword), 1) << SbxGetLastErrorMsg();
    ASSERT_EQ(Attach(handle, "Ledger", 1, 1, names), 1) << SbxGetLastErrorMsg();
    CVlog& vlog = *handle.GetCurrentVlog();
    ASSERT_GE(vlog.GetVlfCount(), 1u);
    const VLOG_FILE* firstFile = vlog.GetLogFile(static_cast<uint32_t>(vlog.GetVLF(0)->file));
    ASSERT_NE(firstFile, nullptr);
    EXPECT_EQ(firstFile->online, 0);
    EXPECT_EQ(firstFile->name, backup);
    const Image::ManifestRecord& first = m_manifest.records.front();
    EXPECT_EQ(vlog.GetStartLogLsn().vlfNum, first.lsn.seq);
    EXPECT_EQ(vlog.GetStartLogLsn().blockNum, first.lsn.block);
    EXPECT_EQ(m_complete, 1) << SbxGetLastErrorMsg();
    ExpectManifestWalk(WalkForward(handle));
}

// The server's own list of the VLFs ("dbcc loginfo") is the image's.
TEST_F(OnlineAttachTest, TheServersListOfVlfsIsTheImages) {
    ASSERT_NO_FATAL_FAILURE(Serve("we]ird", false));
    DB db("(local)", "master", kLogin, kPassword, nullptr);
    ASSERT_TRUE(db.isObjectReady());
    CVlogOdbcDatabase database(&db);
    std::vector<LOGINFO_ROW> rows;
    ASSERT_EQ(database.ReadLogInfo("we]ird", &rows), 1) << db.GetSTMTError();
    ASSERT_EQ(rows.size(), m_manifest.vlfs.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].size, m_manifest.vlfs[i].size);
        EXPECT_EQ(rows[i].startOffset, m_manifest.vlfs[i].fileOffset);
        EXPECT_EQ(rows[i].sequence, m_manifest.vlfs[i].seq);
        EXPECT_EQ(rows[i].parity, m_manifest.vlfs[i].parity);
    }
    int on = -1;
    ASSERT_EQ(database.ReadTruncLogOnChkpt("we]ird", &on), 1) << db.GetSTMTError();
    EXPECT_EQ(on, 0);
    std::vector<std::pair<uint16_t, std::u16string>> files;
    ASSERT_EQ(database.ReadLogFiles("we]ird", &files), 1) << db.GetSTMTError();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(WideStringToTString(files[0].second), m_manifest.logPath);
}

TEST_F(OnlineAttachTest, AWrongPasswordFailsTheConnectWithTheServersText) {
    ASSERT_NO_FATAL_FAILURE(Serve("Ledger", false));
    CSorbex handle;
    EXPECT_EQ(handle.Connect("(local)", kLogin, "wrong"), 0);
    EXPECT_NE(SbxGetLastErrorMsg().find("Login failed"), std::string::npos) << SbxGetLastErrorMsg();
    int32_t internal = 0, flag = 0, complete = 0;
    EXPECT_EQ(handle.AttachVirtualLog("Ledger", 1, 0, 0, nullptr, &internal, &flag, &complete), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Sorbex is not connected to a database.\r\n");
}

// On SQL Server 6.5 the log server's attach answers -103 before it looks at
// the database: the attach fails with the reader's own text, through the
// exports, and the handle stays connected, attaches again with the same
// answer, and connects again.
TEST(OnlineAttachOldServer, AnAttachOnSqlServer65FailsWithTheReadersTextAndLeavesTheHandleUsable) {
    SorbexTesting::ServedDatabase served;
    ASSERT_NO_FATAL_FAILURE(served.ServeInstance("version 6\ndatabase Ledger\n"));
    const std::string expected = "VANTREL currently supports only SQL Server 7.0 and SQL Server 2000";
    CSorbex handle;
    ASSERT_EQ(Sbx_Connect("(local)", kLogin, kPassword, &handle), 1) << Sbx_GetErrorTxt(&handle);
    auto attachFails = [&](const char* when) {
        SCOPED_TRACE(when);
        int32_t internal = -1, flag = -1, complete = -1;
        EXPECT_EQ(Sbx_AttachVirtualLog("Ledger", 1, 0, 0, nullptr, &internal, &flag, &complete, &handle), 0);
        EXPECT_EQ(std::string(Sbx_GetErrorTxt(&handle)), expected);
        EXPECT_EQ(flag, 0);
        EXPECT_FALSE(handle.IsAttached());
    };
    attachFails("first attach");
    // Still connected: a handle that is not gives "Sorbex is not connected".
    attachFails("second attach on the same connection");
    Sbx_DetachLog(&handle);
    ASSERT_EQ(Sbx_Connect("(local)", kLogin, kPassword, &handle), 1) << Sbx_GetErrorTxt(&handle);
    attachFails("attach after connecting again");
    Sbx_Disconnect(&handle);
    int32_t internal = 0, flag = 0, complete = 0;
    EXPECT_EQ(Sbx_AttachVirtualLog("Ledger", 1, 0, 0, nullptr, &internal, &flag, &complete, &handle), 0);
    EXPECT_EQ(std::string(Sbx_GetErrorTxt(&handle)), "Sorbex is not connected to a database.\r\n");

    // The server, with CvServer loaded, answers on and ends cleanly.
    DB db("(local)", "master", kLogin, kPassword, nullptr);
    ASSERT_TRUE(db.isObjectReady()) << db.GetSTMTError();
    EXPECT_EQ(GetInstanceMajorVer(&db), 6);
    EXPECT_EQ(served.Stop(), 0) << served.ServerLog();
}

}  // namespace

namespace {

// "\\HOST\INST" is connected as HOST\INST: only the leading "\\" goes.
TEST(ConnectNames, OnlyTheLeadingBackslashesOfAServerNameGo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\\\HOST\\INST", "HOST\\INST"}, {"\\\\HOST", "HOST"},   {"HOST\\INST", "HOST\\INST"},
        {"(local)", "(local)"},           {"\\\\", "\\\\"},       {"\\HOST", "\\HOST"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CSorbex::StripUncPrefix(c.first), c.second) << c.first;
}

TEST(ConnectNames, AnEmptySchemaFileNameFailsWithoutAText) {
    CSorbex handle;
    SbxSetLastErrorMsg("before");
    EXPECT_EQ(handle.DictionaryConnect(u""), 0);
    EXPECT_EQ(handle.DictionaryConnect(nullptr), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "before");
}

}  // namespace
