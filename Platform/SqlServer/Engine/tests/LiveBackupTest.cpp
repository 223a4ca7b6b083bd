// Backups of a live image to a file that holds sets already: without INIT
// the new set goes behind them, in the file's media set, as SQL Server's
// NOINIT default does; WITH INIT writes the file anew; a file of anything
// else is not appended to. A log that the backups or checkpoints truncate
// wraps into its inactive VLFs.
#include <filesystem>
#include <fstream>
#include <set>

#include "LiveImageFixture.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

const char* const kLiveBackupScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=64KB count=2\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(200) null\n";

class SqlStandinLiveBackup : public LiveImageTest {
protected:
    SqlStandinLiveBackup() : LiveImageTest(kLiveBackupScript, 52) {}
    // (position, media_set_id) of each backupset row of the database.
    std::vector<std::pair<int64_t, int64_t>> History() {
        const Wire::BatchReply reply = Shop("select position, media_set_id from msdb..backupset where database_name = "
                                            "'shop' order by backup_set_id");
        auto sets = RowSets(reply);
        std::vector<std::pair<int64_t, int64_t>> out;
        if (sets.empty()) return out;
        for (const auto& row : sets[0]->rows) out.emplace_back(row[0].i, row[1].i);
        return out;
    }
    // The number of sets a tape-format file holds: its SSET blocks at the
    // places its manifest names.
    static size_t SetsIn(const std::string& bytes, const SqlServerImage::MtfManifest& mtf) {
        size_t n = 0;
        for (const SqlServerImage::MtfManifestSet& s : mtf.sets)
            n += s.ssetPosition + 4 <= bytes.size() && bytes.compare(s.ssetPosition, 4, "SSET") == 0;
        return n;
    }
};

TEST_F(SqlStandinLiveBackup, ASetGoesBehindTheSetsOfItsFileUnlessInit) {
    const std::string file = m_dir + "/shop.bak";
    Shop("backup database shop to disk = '" + file + "'");
    const std::string first = ReadFile(file);
    ASSERT_EQ(first.substr(0, 4), "TAPE");
    Shop("insert notes values (1, 'tea')");
    Shop("backup log shop to disk = '" + file + "'");
    const Image::ImageManifest& m = Manifest();
    ASSERT_EQ(m.backups.size(), 2u);
    EXPECT_EQ(m.backups[1].path, file);
    const SqlServerImage::MtfManifest& mtf = m.backups[1].mtf;
    ASSERT_EQ(mtf.sets.size(), 2u);
    EXPECT_EQ(mtf.sets[0].info.backupType, 'D');
    EXPECT_EQ(mtf.sets[1].info.backupType, 'L');
    const std::string both = ReadFile(file);
    EXPECT_EQ(both.size(), mtf.fileSize);
    EXPECT_EQ(SetsIn(both, mtf), 2u);
    // The first set is left as it was: the file grew behind it.
    EXPECT_EQ(mtf.sets[1].ssetPosition, first.size());
    EXPECT_TRUE(both.compare(0, first.size(), first) == 0);
    EXPECT_EQ(both.find("TAPE", 4), std::string::npos) << "one media header";
    // The log set starts where the database backup's data ends, and holds
    // the insert.
    EXPECT_GT(Image::CompareLsn(m.backups[1].last, m.backups[0].last), 0);
    auto history = History();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].first, 1);
    EXPECT_EQ(history[1].first, 2);
    EXPECT_EQ(history[1].second, history[0].second) << "one media set";

    // A server started again appends to the same file.
    m_shop.reset();
    m_live.reset();
    ReleaseLiveDatabase(m_dataPath);
    m_shop = NewSession("shop", 52);
    ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
    Shop("insert notes values (2, 'milk')");
    Shop("backup log shop to disk = '" + file + "'");
    EXPECT_EQ(Manifest().backups.back().mtf.sets.size(), 3u);
    EXPECT_TRUE(ReadFile(file).compare(0, both.size(), both) == 0);
    history = History();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[2].first, 3);
    EXPECT_EQ(history[2].second, history[0].second);

    // WITH INIT: the file holds the new set alone, in a new media set.
    Shop("backup log shop to disk = '" + file + "' with init");
    const Image::ImageManifest& after = Manifest();
    const std::string alone = ReadFile(file);
    ASSERT_EQ(after.backups.back().mtf.sets.size(), 1u);
    EXPECT_EQ(alone.size(), after.backups.back().mtf.fileSize);
    EXPECT_LT(alone.size(), both.size());
    EXPECT_EQ(SetsIn(alone, after.backups.back().mtf), 1u);
    history = History();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[3].first, 1);
    EXPECT_NE(history[3].second, history[0].second);
}

// BACKUP LOG names a device unless WITH NO_LOG or TRUNCATE_ONLY, and those
// two take no other option; BACKUP DATABASE always names one.
TEST_F(SqlStandinLiveBackup, ABackupWithoutADeviceOnlyTruncatesTheLog) {
    for (const char* sql : {"backup log shop", "backup log shop with init", "backup log shop with truncate_only, init",
                            "backup database shop with truncate_only"})
        ExpectRefused(sql, 102);
    EXPECT_EQ(Manifest().backups.size(), 0u);
}

TEST_F(SqlStandinLiveBackup, AFileOfAnythingElseIsNotAppendedTo) {
    Shop("backup database shop to disk = '" + m_dir + "/full.bak'");
    const std::string other = m_dir + "/other.bak";
    {
        std::ofstream out(other, std::ios::binary);
        out << "not a backup";
    }
    ExpectRefused("backup log shop to disk = '" + other + "'", 3201);
    EXPECT_EQ(ReadFile(other), "not a backup");
    EXPECT_EQ(History().size(), 1u);
    // WITH INIT overwrites it.
    Shop("backup log shop to disk = '" + other + "' with init");
    EXPECT_EQ(ReadFile(other).substr(0, 4), "TAPE");
    EXPECT_EQ(History().size(), 2u);
}

// A database backup holds the data file as it was when taken. Sets added
// to its file later, after the data file grew, go behind the bytes the file
// really holds, and each set reads at the place the media's manifest names.
const char* const kWideScript =
    "database shop dbid=9\n"
    "datafile pages=48\n"
    "vlf size=256KB count=2\n"
    "table wide\n"
    "column wide id int notnull\n"
    "column wide filler char(3000) notnull\n";

class SqlStandinLiveBackupGrowth : public LiveImageTest {
protected:
    SqlStandinLiveBackupGrowth() : LiveImageTest(kWideScript, 53) {}
};

TEST_F(SqlStandinLiveBackupGrowth, SetsAddedAfterTheDataFileGrewGoBehindTheBytesOfTheFile) {
    const std::string file = m_dir + "/shop.bak";
    Shop("backup database shop to disk = '" + file + "'");
    const std::string first = ReadFile(file);
    const uint32_t pagesThen = Manifest().dataPages;
    int id = 0;
    while (Manifest().dataPages == pagesThen && id < 400) {
        std::string batch;
        for (int i = 0; i < 10; ++i) batch += "insert wide values (" + std::to_string(++id) + ", 'x') ";
        Shop(batch);
    }
    const uint32_t pagesNow = Manifest().dataPages;
    ASSERT_GT(pagesNow, pagesThen) << "the data file grew";
    Shop("backup database shop to disk = '" + file + "'");
    Shop("insert wide values (0, 'y')");
    Shop("backup log shop to disk = '" + file + "'");

    const std::string bytes = ReadFile(file);
    const SqlServerImage::MtfManifest& mtf = Manifest().backups.back().mtf;
    ASSERT_EQ(mtf.sets.size(), 3u);
    EXPECT_EQ(bytes.size(), mtf.fileSize);
    EXPECT_TRUE(bytes.compare(0, first.size(), first) == 0) << "the first set is as it was taken";
    EXPECT_EQ(mtf.sets[1].ssetPosition, first.size());
    const char* const kinds = "DDL";
    for (size_t i = 0; i < mtf.sets.size(); ++i) {
        SCOPED_TRACE(i);
        const SqlServerImage::MtfManifestSet& set = mtf.sets[i];
        EXPECT_EQ(set.info.backupType, kinds[i]);
        ASSERT_LE(set.esetPosition + 4, bytes.size());
        EXPECT_EQ(bytes.compare(set.ssetPosition, 4, "SSET"), 0);
        EXPECT_EQ(bytes.compare(set.esetPosition, 4, "ESET"), 0);
    }
    // Each database set's data stream is the data file of its time: the
    // first as large as the file was then, the second as it is now.
    ASSERT_FALSE(mtf.sets[0].data.empty());
    ASSERT_FALSE(mtf.sets[1].data.empty());
    EXPECT_EQ(mtf.sets[0].data.back().payloadLength, static_cast<uint64_t>(pagesThen) * 8192);
    EXPECT_EQ(mtf.sets[1].data.back().payloadLength, static_cast<uint64_t>(pagesNow) * 8192);
    EXPECT_LE(mtf.sets[0].data.back().payloadPosition + mtf.sets[0].data.back().payloadLength, first.size());
}

// BACKUP LOG as SQL Server 2000 answers it. Under trunc. log on chkpt. (the
// simple recovery model) it is refused with 4208 and 3013. Without a
// current database backup (none taken yet, or the log truncated by a
// checkpoint under the option since the last one, past what the backups
// held) the log is still backed up, from the truncation point, with the
// message 4214 that the backup cannot roll a database backup forward; a
// database backup makes the chain whole again. "{file}" is a new file of
// the step; "#reopen" starts the server again on the kept script.
enum class Chain { Any, FromPrevious, FromTruncation };
struct BackupStep {
    const char* sql;
    int32_t error = 0;   // the refusal's error, followed by 3013
    int32_t info = 0;    // the message of a backup done
    Chain chain = Chain::Any;
};
struct BackupCase {
    const char* name;
    std::vector<BackupStep> steps;
};

const char kInserts[] = "insert notes values (1, 'a') insert notes values (2, 'b') insert notes values (3, 'c')";
const char kOptionOn[] = "exec sp_dboption 'shop', 'trunc. log on chkpt.', 'true'";
const char kOptionOff[] = "exec sp_dboption 'shop', 'trunc. log on chkpt.', 'false'";
const char kLog[] = "backup log shop to disk = '{file}'";
const char kFull[] = "backup database shop to disk = '{file}'";
const char kDiff[] = "backup database shop to disk = '{file}' with differential";
const char kTruncateOnly[] = "backup log shop with truncate_only";
const char kNoLog[] = "backup log [shop] with no_log";
const char kNoTruncate[] = "backup log shop to disk = '{file}' with no_truncate";
const char kNoCurrent[] = "There is no current database backup. This log backup cannot be used to roll forward a preceding "
                          "database backup.";

class SqlStandinLiveBackupChain : public LiveImageTest, public ::testing::WithParamInterface<BackupCase> {
protected:
    SqlStandinLiveBackupChain() : LiveImageTest(kLiveBackupScript, 54) {}
    static std::vector<Wire::Diag> Diags(const Wire::BatchReply& r) {
        std::vector<Wire::Diag> out = r.diags;
        for (const Wire::Result& res : r.results) out.insert(out.end(), res.diags.begin(), res.diags.end());
        return out;
    }
};

TEST_P(SqlStandinLiveBackupChain, BackupLogAnswersAsSqlServer2000) {
    int stepNo = 0;
    bool option = false;
    Image::Lsn truncation;  // where the last checkpoint under the option truncated the log
    for (const BackupStep& step : GetParam().steps) {
        ++stepNo;
        std::string sql = step.sql;
        SCOPED_TRACE(std::to_string(stepNo) + ": " + sql);
        if (sql == "#reopen") {
            m_shop.reset();
            m_live.reset();
            ReleaseLiveDatabase(m_dataPath);
            m_shop = NewSession("shop", 54);
            ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
            continue;
        }
        const std::string file = m_dir + "/s" + std::to_string(stepNo) + ".bak";
        const size_t at = sql.find("{file}");
        if (at != std::string::npos) sql.replace(at, 6, file);
        const Image::ImageManifest before = Manifest();
        const Wire::BatchReply r = Exec(sql, {}, m_shop.get());
        const std::vector<Wire::Diag> diags = Diags(r);
        const Image::ImageManifest& after = Manifest();
        const bool log = sql.rfind("backup log", 0) == 0;
        if (sql == kOptionOn || sql == kOptionOff) option = sql == kOptionOn;
        if (sql == "checkpoint" && option) truncation = after.lastCheckpointLsn;
        const bool truncateOnly = sql == kTruncateOnly || sql == kNoLog;
        if (truncateOnly && !step.error) {
            // The log given up at the last checkpoint (no transaction is
            // open), with no record, file or backupset row of its own.
            truncation = after.lastCheckpointLsn;
            EXPECT_EQ(after.records.size(), before.records.size());
            EXPECT_EQ(after.backups.size(), before.backups.size());
            const Wire::BatchReply h = Shop("select count(*) from msdb..backupset where database_name = 'shop'");
            ASSERT_FALSE(RowSets(h).empty());
            EXPECT_EQ(RowSets(h)[0]->rows[0][0].i, static_cast<int64_t>(before.backups.size()));
        }
        if (sql.find("no_truncate") != std::string::npos) {
            const std::vector<std::string>& lines = m_live->image->Lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().rfind("truncate-log", 0), 0u) << "the log is left as it was";
        }
        if (step.error) {
            ASSERT_EQ(diags.size(), 2u) << Describe(r);
            EXPECT_EQ(diags[0].native, step.error);
            EXPECT_EQ(diags[0].severity, 16);
            EXPECT_EQ(diags[1].native, 3013);
            EXPECT_EQ(diags[1].message, log ? "BACKUP LOG is terminating abnormally." : "BACKUP DATABASE is terminating abnormally.");
            if (step.error == 4208) {
                EXPECT_EQ(diags[0].message, "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use "
                                            "BACKUP DATABASE or change the recovery model using ALTER DATABASE.");
            } else if (step.error == 3035) {
                EXPECT_EQ(diags[0].message, "Cannot perform a differential backup for database 'shop', because a current "
                                            "database backup does not exist. Perform a full database backup by reissuing "
                                            "BACKUP DATABASE, omitting the WITH DIFFERENTIAL option.");
            }
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_EQ(after.backups.size(), before.backups.size());
            EXPECT_EQ(after.records.size(), before.records.size());
            continue;
        }
        ASSERT_EQ(FirstError(r), nullptr) << Describe(r);
        bool said = false;
        for (const Wire::Diag& d : diags) {
            if (d.native != 4214) continue;
            said = true;
            EXPECT_EQ(d.severity, 10);
            EXPECT_EQ(d.message, kNoCurrent);
        }
        EXPECT_EQ(said, step.info == 4214) << Describe(r);
        if (at == std::string::npos) continue;
        ASSERT_EQ(after.backups.size(), before.backups.size() + 1);
        EXPECT_EQ(ReadFile(file).substr(0, 4), "TAPE");
        if (!log) continue;
        const Image::ManifestBackup& b = after.backups.back();
        const Image::ManifestBackup* previous = nullptr;
        for (const Image::ManifestBackup& e : before.backups)
            if (e.type == 'L') previous = &e;
        if (step.chain == Chain::FromPrevious) {
            ASSERT_NE(previous, nullptr);
            EXPECT_EQ(b.first, previous->last);
        } else if (step.chain == Chain::FromTruncation) {
            // At the truncating checkpoint's block: no transaction was open.
            ASSERT_FALSE(truncation.IsNull());
            EXPECT_EQ(b.first, (Image::Lsn{truncation.seq, truncation.block, Image::LogLayout::kFirstSlot}));
            if (previous) {
                EXPECT_GT(Image::CompareLsn(b.first, previous->last), 0) << "a gap after the last log backup";
            }
        }
        // msdb..backupset has the set, with its first LSN.
        const Wire::BatchReply h = Shop("select first_lsn from msdb..backupset where database_name = 'shop' "
                                        "order by backup_set_id desc");
        ASSERT_FALSE(RowSets(h).empty());
        ASSERT_FALSE(RowSets(h)[0]->rows.empty());
        char lsn[48];
        std::snprintf(lsn, sizeof lsn, "%u%010u%05u", b.first.seq, b.first.block, static_cast<unsigned>(b.first.slot));
        EXPECT_EQ(RowSets(h)[0]->rows[0][0].bytes, lsn);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqlStandinLiveBackupChain,
    ::testing::Values(
        BackupCase{"FullRecoveryChains",
                   {{kFull}, {kInserts}, {"checkpoint"}, {kLog, 0, 0, Chain::Any}, {kInserts},
                    {kLog, 0, 0, Chain::FromPrevious}}},
        BackupCase{"NoDatabaseBackupYet",
                   {{kInserts}, {kLog, 0, 4214}, {kInserts}, {kLog, 0, 4214, Chain::FromPrevious}, {kFull}, {kInserts},
                    {kLog, 0, 0, Chain::FromPrevious}}},
        BackupCase{"RefusedWhileTruncLogOnChkptIsSet",
                   {{kFull}, {kOptionOn}, {kInserts}, {kLog, 4208}, {"checkpoint"}, {kLog, 4208}, {kFull}, {kLog, 4208}}},
        BackupCase{"ATruncatingCheckpointBreaksTheChainUntilADatabaseBackup",
                   {{kFull}, {kInserts}, {kLog, 0, 0}, {kOptionOn}, {kInserts}, {"checkpoint"}, {kOptionOff}, {kInserts},
                    {kLog, 0, 4214, Chain::FromTruncation}, {"#reopen"}, {kInserts},
                    {kLog, 0, 4214, Chain::FromPrevious}, {kFull}, {kInserts}, {kLog, 0, 0, Chain::FromPrevious}}},
        BackupCase{"ADifferentialAfterTheBreakMakesItWhole",
                   {{kFull}, {kOptionOn}, {kInserts}, {"checkpoint"}, {kOptionOff}, {kDiff}, {kInserts},
                    {kLog, 0, 0, Chain::FromTruncation}}},
        BackupCase{"TheOptionSetAndClearedWithoutACheckpoint",
                   {{kFull}, {kInserts}, {kLog, 0, 0}, {kOptionOn}, {kInserts}, {kOptionOff},
                    {kLog, 0, 0, Chain::FromPrevious}}},
        BackupCase{"ADifferentialNeedsAFullBackup", {{kInserts}, {kDiff, 3035}, {kFull}, {kDiff}}},
        BackupCase{"TruncateOnlyBreaksTheChainUntilADatabaseBackup",
                   {{kFull}, {kInserts}, {kLog, 0, 0}, {kInserts}, {"checkpoint"}, {kTruncateOnly}, {kInserts},
                    {kLog, 0, 4214, Chain::FromTruncation}, {"#reopen"}, {kInserts},
                    {kLog, 0, 4214, Chain::FromPrevious}, {kFull}, {kInserts}, {kLog, 0, 0, Chain::FromPrevious}}},
        BackupCase{"NoLogBreaksTheChainAlsoWhenItGivesUpNothing",
                   {{kFull}, {kInserts}, {kLog, 0, 0}, {kNoLog}, {kInserts}, {kLog, 0, 4214, Chain::FromPrevious},
                    {kDiff}, {kInserts}, {kLog, 0, 0, Chain::FromPrevious}}},
        BackupCase{"TruncateOnlyIsAllowedUnderTruncLogOnChkpt",
                   {{kFull}, {kOptionOn}, {kInserts}, {kTruncateOnly}, {kLog, 4208}}},
        BackupCase{"NoTruncateBacksUpAndKeepsTheChain",
                   {{kFull}, {kInserts}, {kNoTruncate, 0, 0, Chain::Any}, {kInserts}, {kLog, 0, 0, Chain::FromPrevious}}}),
    [](const ::testing::TestParamInfo<BackupCase>& info) { return std::string(info.param.name); });

// A small log: four VLFs of 8 KB of blocks each, so that a few dozen
// statements run the log round.
const char* const kWrapScript =
    "database shop dbid=9\n"
    "datafile pages=64\n"
    "vlf size=16KB count=4\n"
    "table notes\n"
    "column notes id int notnull\n"
    "column notes memo varchar(400) null\n";

class SqlStandinLiveLogWrap : public LiveImageTest {
protected:
    SqlStandinLiveLogWrap() : LiveImageTest(kWrapScript, 53) {}
    void Inserts(int count) {
        for (int i = 0; i < count; ++i, ++m_next)
            Shop("insert notes values (" + std::to_string(m_next) + ", '" + std::string(300, static_cast<char>('a' + m_next % 26)) +
                 "')");
    }
    // A VLF of the log has been used more than once.
    bool Wrapped() {
        for (const Image::ManifestVlf& v : Manifest().vlfs)
            if (v.parity == Image::LogLayout::kParityReuse) return true;
        return false;
    }
    // DBCC LOGINFO's rows against the manifest's VLFs: FSeqNo, status (2
    // active, 0 inactive) and parity.
    void ExpectLogInfo() {
        const Image::ImageManifest& m = Manifest();
        const Wire::BatchReply info = Shop("dbcc loginfo");
        auto sets = RowSets(info);
        ASSERT_EQ(sets.size(), 1u);
        ASSERT_EQ(sets[0]->rows.size(), m.vlfs.size());
        for (size_t i = 0; i < m.vlfs.size(); ++i) {
            SCOPED_TRACE(i);
            const std::vector<Wire::Value>& row = sets[0]->rows[i];
            EXPECT_EQ(row[2].i, static_cast<int64_t>(m.vlfs[i].fileOffset));
            EXPECT_EQ(row[3].i, static_cast<int64_t>(m.vlfs[i].seq));
            EXPECT_EQ(row[4].i, m.vlfs[i].status == Image::LogLayout::kVlfStatusUsed ? 2 : 0);
            EXPECT_EQ(row[5].i, m.vlfs[i].parity);
        }
    }
    // The served log read as a log reader reads it: in sequence order, each
    // reused VLF up to its new blocks' end; the records of the VLFs'
    // present uses.
    void ExpectServedLogWalks() {
        const Image::ImageManifest& m = Manifest();
        const ImageTest::LogWalk walk = ImageTest::WalkLogFile(ImageTest::ReadAll(m_logPath));
        ASSERT_EQ(walk.error, "");
        std::set<uint32_t> seqs;
        for (const Image::ManifestVlf& v : m.vlfs) seqs.insert(v.seq);
        std::vector<Image::Lsn> want;
        for (const Image::ManifestRecord& r : m.records)
            if (seqs.count(r.lsn.seq)) want.push_back(r.lsn);
        ASSERT_EQ(walk.records.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(walk.records[i].lsn, want[i]);
    }
    int m_next = 1;
};

// Full recovery: BACKUP LOG after a checkpoint truncates the log, whose
// VLFs the log then writes over with the next sequence number and the
// other parity. The log file keeps its size, DBCC LOGINFO shows the reused
// VLF, every backup file stays byte for byte as it was taken (also when
// the server opens the image again from its kept script), and the
// backups chain.
TEST_F(SqlStandinLiveLogWrap, BackedUpVlfsAreReusedAndTheBackupsStayAsTaken) {
    const size_t logSize = ReadFile(m_logPath).size();
    Shop("backup database shop to disk = '" + m_dir + "/full.bak'");
    std::vector<std::pair<std::string, std::string>> taken;  // each log backup's bytes as it was taken
    for (int round = 0; round < 16 && (!Wrapped() || taken.size() < 5); ++round) {
        Inserts(6);
        Shop("checkpoint");
        const std::string file = m_dir + "/log" + std::to_string(round) + ".bak";
        Shop("backup log shop to disk = '" + file + "'");
        taken.emplace_back(file, ReadFile(file));
        ASSERT_EQ(taken.back().second.substr(0, 4), "TAPE");
    }
    ASSERT_TRUE(Wrapped());
    // Changes after the last backup go into reused VLFs too.
    Inserts(8);
    const Image::ImageManifest m = Manifest();  // a copy: the image is opened again below
    EXPECT_EQ(m.vlfs.size(), 4u) << "the log did not grow";
    EXPECT_EQ(ReadFile(m_logPath).size(), logSize);
    EXPECT_EQ(Count("select count(*) from notes", m_shop.get()), m_next - 1);
    ExpectLogInfo();
    bool inactive = false;
    for (const Image::ManifestVlf& v : m.vlfs) inactive = inactive || v.status != Image::LogLayout::kVlfStatusUsed;
    EXPECT_TRUE(inactive) << "the VLFs before the last checkpoint are inactive";
    ExpectServedLogWalks();
    // The log backups chain: each starts where the one before ends.
    std::vector<const Image::ManifestBackup*> logs;
    for (const Image::ManifestBackup& b : m.backups)
        if (b.type == 'L') logs.push_back(&b);
    ASSERT_EQ(logs.size(), taken.size());
    for (size_t k = 1; k < logs.size(); ++k) EXPECT_EQ(logs[k]->first, logs[k - 1]->last) << k;
    for (const auto& [file, bytes] : taken) EXPECT_TRUE(ReadFile(file) == bytes) << file;

    // The bytes of the uses written over that the backups hold lie in a
    // file beside the image, not in the server's memory.
    const std::string keptLog = m_live->image->KeptLogPath();
    EXPECT_EQ(std::filesystem::path(keptLog).parent_path(), std::filesystem::path(m_dataPath).parent_path());
    EXPECT_GT(m_live->image->KeptLogBytes(), 0u);
    EXPECT_EQ(std::filesystem::file_size(keptLog), m_live->image->KeptLogBytes());
    const std::string kept = ReadFile(keptLog);

    // Opened again, the image is built from its kept script: the files it
    // serves and the backups stay as they are; the builder's own backups,
    // made again from the log and the kept bytes, are those served.
    const std::string log = ReadFile(m_logPath);
    m_shop.reset();
    m_live.reset();
    ReleaseLiveDatabase(m_dataPath);
    m_shop = NewSession("shop", 53);
    ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
    EXPECT_EQ(Manifest().records.size(), m.records.size());
    EXPECT_TRUE(ReadFile(m_logPath) == log);
    for (const auto& [file, bytes] : taken) EXPECT_TRUE(ReadFile(file) == bytes) << file;
    EXPECT_TRUE(ReadFile(keptLog) == kept) << "the kept bytes are written again as they were";
    for (const auto& [file, bytes] : taken) {
        const std::string built = m_live->image->BackupFileFor(file);
        ASSERT_FALSE(built.empty()) << file;
        EXPECT_TRUE(ReadFile(m_live->image->PrivateDir() + "/" + built) == bytes) << file;
    }
    // One more backup after a checkpoint goes on from the last one.
    Inserts(3);
    Shop("checkpoint");
    Shop("backup log shop to disk = '" + m_dir + "/after.bak'");
    EXPECT_EQ(Manifest().backups.back().first, logs.back()->last);
    ExpectLogInfo();
    ExpectServedLogWalks();
}

// A log that nothing truncates grows by a VLF; DBCC LOGINFO shows the
// VLFs the file was made with with a CreateLSN of 0 and the new one with
// the LSN of the log's last record before it grew, in the numeric form
// (the sequence number, the block in 10 digits, the slot in 5), also when
// the server opens the image again.
TEST_F(SqlStandinLiveLogWrap, AGrownLogShowsWhereItGrew) {
    while (Manifest().vlfs.size() == 4) Inserts(5);
    const Image::ImageManifest m = Manifest();
    ASSERT_EQ(m.vlfs.size(), 5u);
    const Image::Lsn created = m.vlfs[4].createLsn;
    ASSERT_FALSE(created.IsNull());
    size_t at = 0;
    while (at < m.records.size() && !(m.records[at].lsn == created)) ++at;
    ASSERT_LT(at, m.records.size()) << "a record of the log";
    EXPECT_LT(created.seq, m.vlfs[4].seq);
    for (size_t i = 0; i <= at; ++i) EXPECT_NE(m.records[i].lsn.seq, m.vlfs[4].seq) << i;
    char text[48];
    std::snprintf(text, sizeof text, "%u%010u%05u", created.seq, created.block, static_cast<unsigned>(created.slot));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Wire::BatchReply info = Shop("dbcc loginfo");
        auto sets = RowSets(info);
        ASSERT_EQ(sets.size(), 1u);
        ASSERT_EQ(sets[0]->rows.size(), 5u);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sets[0]->rows[i][6].bytes, "0") << i;
        EXPECT_EQ(sets[0]->rows[4][6].bytes, text);
        m_shop.reset();
        m_live.reset();
        ReleaseLiveDatabase(m_dataPath);
        m_shop = NewSession("shop", 53);
        ASSERT_TRUE(m_shop->Ok()) << m_shop->OpenError();
    }
}

// trunc. log on chkpt.: each CHECKPOINT truncates, and the log wraps with
// no BACKUP LOG at all.
TEST_F(SqlStandinLiveLogWrap, CheckpointsTruncateAndTheLogWrapsWithoutBackups) {
    const size_t logSize = ReadFile(m_logPath).size();
    Shop("exec sp_dboption 'shop', 'trunc. log on chkpt.', 'true'");
    for (int round = 0; round < 16 && !Wrapped(); ++round) {
        Inserts(6);
        Shop("checkpoint");
    }
    ASSERT_TRUE(Wrapped());
    Inserts(10);
    Shop("checkpoint");
    const Image::ImageManifest& m = Manifest();
    EXPECT_TRUE(m.backups.empty());
    EXPECT_EQ(m.vlfs.size(), 4u);
    EXPECT_EQ(ReadFile(m_logPath).size(), logSize);
    ExpectLogInfo();
    ExpectServedLogWalks();
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
