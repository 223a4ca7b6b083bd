// DBCC LOGINFO on databases made by the image builder and loaded through
// their descriptions: one row a VLF of the log file as the builder wrote
// it, and SQL Server's errors for a log that cannot be read.
#include <cstdio>
#include <filesystem>

#include "EngineFixture.h"
#include "ImageBuilder.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace Testing {
namespace {

// Two VLFs the transactions fill, a reused one they reach, one never used.
const char* const kLogInfoScript =
    "database imaged dbid=7 version=8 firstseq=0x21\n"
    "vlf size=16KB count=2\n"
    "vlf size=24KB parity=0x80\n"
    "vlf size=64KB\n"
    "bulk transactions=12 rows=3 bodysize=300\n";

class SqlStandinEngineLogInfo : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Build(kLogInfoScript);
    }
    void Build(const std::string& script) {
        Image::BuildOptions options;
        options.outputDir = m_dir + "/image";
        std::string err;
        ASSERT_TRUE(Image::BuildImage(script, options, m_manifest, err)) << err;
        ASSERT_TRUE(m_manifest.descriptionWritten);
        Wire::Diag d;
        ASSERT_TRUE(Catalog::LoadDescription(m_dir, m_manifest.descriptionPath, d)) << d.message;
    }
    Image::ImageManifest m_manifest;
};

TEST_F(SqlStandinEngineLogInfo, OneRowAVlfAsTheBuilderWroteIt) {
    Wire::BatchReply r = Ok("dbcc loginfo([imaged]) with tableresults ");
    auto sets = RowSets(r);
    ASSERT_EQ(sets.size(), 1u);
    const Wire::Result& res = *sets[0];
    const std::vector<std::pair<const char*, int16_t>> columns = {
        {"FileId", SqlType::Integer}, {"FileSize", SqlType::Numeric}, {"StartOffset", SqlType::Numeric},
        {"FSeqNo", SqlType::Integer}, {"Status", SqlType::Integer},   {"Parity", SqlType::Tinyint},
        {"CreateLSN", SqlType::Numeric}};
    ASSERT_EQ(res.columns.size(), columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(res.columns[i].name, columns[i].first);
        EXPECT_EQ(res.columns[i].sqlType, columns[i].second) << columns[i].first;
    }
    EXPECT_EQ(res.columns[6].size, 25u);
    ASSERT_EQ(res.rows.size(), m_manifest.vlfs.size());
    ASSERT_EQ(m_manifest.vlfs.size(), 4u);
    bool unused = false, reused = false;
    for (size_t i = 0; i < res.rows.size(); ++i) {
        SCOPED_TRACE("VLF " + std::to_string(i + 1));
        const Image::ManifestVlf& v = m_manifest.vlfs[i];
        const std::vector<Wire::Value>& row = res.rows[i];
        ASSERT_EQ(row.size(), 7u);
        EXPECT_EQ(row[0].i, 2) << "the log file's fileid in sysfiles";
        EXPECT_EQ(row[1].i, static_cast<int64_t>(v.size));
        EXPECT_EQ(row[2].i, static_cast<int64_t>(v.fileOffset));
        EXPECT_EQ(row[3].i, static_cast<int64_t>(v.seq));
        EXPECT_EQ(row[4].i, v.seq ? 2 : 0);
        EXPECT_EQ(row[5].i, v.parity);
        EXPECT_EQ(row[6].bytes, "0") << "a VLF made with the file";
        unused = unused || v.seq == 0;
        reused = reused || v.parity == 0x80;
    }
    EXPECT_TRUE(unused && reused) << "the script gives a never used VLF and a reused one";
    EXPECT_EQ(res.rows[0][2].i, 8192) << "the first VLF follows the file header page";
    EXPECT_EQ(res.rows[0][3].i, 0x21);
    // The message DBCC ends with, unless it is told to keep quiet.
    ASSERT_EQ(res.diags.size(), 1u);
    EXPECT_EQ(res.diags[0].native, 2528);
    EXPECT_EQ(res.diags[0].severity, 10);
    Wire::BatchReply quiet = Ok("dbcc loginfo('imaged') with tableresults, no_infomsgs");
    ASSERT_EQ(RowSets(quiet).size(), 1u);
    EXPECT_TRUE(RowSets(quiet)[0]->diags.empty());
    ASSERT_EQ(RowSets(quiet)[0]->rows.size(), res.rows.size());
    for (size_t i = 0; i < res.rows.size(); ++i)
        for (size_t c = 0; c < 7; ++c) EXPECT_EQ(RowSets(quiet)[0]->rows[i][c].i, res.rows[i][c].i);
}

// The statements of the log reader's connect and attach to an imaged
// database (named with a "]") and of its log summary, filled as the reader
// fills them: the database options, the VLFs, the checkpoint, the log
// files and the dates of the backups the image's script took.
TEST_F(SqlStandinEngineLogInfo, AttachAndSummaryTextsOfAnImagedDatabase) {
    Build("database we]ird dbid=8 version=8\n"
          "vlf size=16KB count=4\n"
          "bulk transactions=2 rows=2 bodysize=60\n"
          "backup database full.bak time=2024-02-01T08:00:00\n"
          "bulk transactions=2 rows=2 bodysize=60\n"
          "backup log first.trn time=2024-02-02T08:00:00\n"
          "bulk transactions=2 rows=2 bodysize=60\n"
          "backup log second.trn time=2024-03-01T08:30:00\n");
    if (HasFatalFailure()) return;
    ASSERT_EQ(m_manifest.backups.size(), 3u);
    const std::string literal = "we]ird", bracketed = "we]]ird";
    auto rows = [](const Wire::BatchReply& r) {
        auto sets = RowSets(r);
        return sets.empty() ? std::vector<std::vector<Wire::Value>>{} : sets[0]->rows;
    };
    auto trimmed = [](std::string v) {
        while (!v.empty() && v.back() == ' ') v.pop_back();
        return v;
    };
    // The option, as the image's database has it, then as sp_dboption sets it.
    Wire::BatchReply option = Ok("sp_dboption '" + literal + "', 'trunc. log on chkpt.'");
    ASSERT_EQ(rows(option).size(), 1u);
    EXPECT_EQ(trimmed(rows(option)[0][1].bytes), "off");
    Ok("exec sp_dboption '" + literal + "', 'trunc. log on chkpt.', 'true'");
    option = Ok("sp_dboption '" + literal + "', 'trunc. log on chkpt.'");
    EXPECT_EQ(trimmed(rows(option).at(0).at(1).bytes), "on");

    Wire::BatchReply vlfs = Ok("dbcc loginfo([" + bracketed + "]) with tableresults ");
    ASSERT_EQ(rows(vlfs).size(), m_manifest.vlfs.size());
    for (size_t i = 0; i < m_manifest.vlfs.size(); ++i) {
        EXPECT_EQ(rows(vlfs)[i][2].i, static_cast<int64_t>(m_manifest.vlfs[i].fileOffset));
        EXPECT_EQ(rows(vlfs)[i][3].i, static_cast<int64_t>(m_manifest.vlfs[i].seq));
    }
    Wire::BatchReply checkpoint = Ok("use [" + bracketed + "]; checkpoint");
    EXPECT_EQ(checkpoint.database, literal);
    Wire::BatchReply files =
        Ok("select fileid, filename from [" + bracketed + "]..sysfiles where (status & 0x40) <> 0 order by fileid");
    ASSERT_EQ(rows(files).size(), 1u);
    EXPECT_EQ(trimmed(rows(files)[0][1].bytes), m_manifest.logPath);

    auto dates = [&](const char* type) {
        std::vector<std::string> out;
        Wire::BatchReply r = Ok("select backup_finish_date from msdb..backupset where database_name = '" + literal +
                                "' and type = '" + type + "' order by backup_finish_date desc");
        for (const auto& row : rows(r)) out.push_back(row[0].bytes);
        return out;
    };
    EXPECT_EQ(dates("L"), (std::vector<std::string>{"2024-03-01 08:30:00.000", "2024-02-02 08:00:00.000"}));
    EXPECT_EQ(dates("D"), (std::vector<std::string>{"2024-02-01 08:00:00.000"}));
    EXPECT_TRUE(dates("I").empty());
    // The sets' LSNs in the numeric form msdb keeps: a log backup starts
    // where the one before it ended.
    Wire::BatchReply lsns = Ok("select first_lsn, last_lsn from msdb..backupset where database_name = '" + literal +
                               "' and type = 'L' order by backup_finish_date");
    ASSERT_EQ(rows(lsns).size(), 2u);
    EXPECT_EQ(rows(lsns)[1][0].bytes, rows(lsns)[0][1].bytes);
    char last[48];
    const Image::Lsn& l = m_manifest.backups[2].last;
    std::snprintf(last, sizeof last, "%u%010u%05u", l.seq, l.block, static_cast<unsigned>(l.slot));
    EXPECT_EQ(rows(lsns)[1][1].bytes, last);
}

TEST_F(SqlStandinEngineLogInfo, DatabaseByNameByIdOrTheCurrentOne) {
    const std::string texts[] = {"dbcc loginfo(imaged)", "DBCC LOGINFO ('IMAGED') WITH TABLERESULTS",
                                 "dbcc loginfo(7) with tableresults", "use imaged dbcc loginfo"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Wire::BatchReply r = Ok(text);
        ASSERT_EQ(RowSets(r).size(), 1u);
        EXPECT_EQ(RowSets(r)[0]->rows.size(), m_manifest.vlfs.size());
    }
}

TEST_F(SqlStandinEngineLogInfo, LogThatCannotBeRead) {
    // The database made by CREATE DATABASE names a log file that is no file here.
    Wire::BatchReply made = Exec("dbcc loginfo([audited]) with tableresults");
    ASSERT_NE(FirstError(made), nullptr);
    EXPECT_EQ(FirstError(made)->native, 5105);

    ASSERT_TRUE(std::filesystem::remove(m_manifest.logPath));
    Wire::BatchReply missing = Exec("dbcc loginfo([imaged]) with tableresults select 1");
    const Wire::Diag* e = FirstError(missing);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->native, 5105);
    EXPECT_EQ(e->sqlState, "42000");
    EXPECT_EQ(e->message, "Device activation error. The physical file name '" + m_manifest.logPath +
                              "' may be incorrect.");
    ASSERT_EQ(RowSets(missing).size(), 1u) << "the batch goes on";
    EXPECT_EQ(RowSets(missing)[0]->rows.at(0).at(0).i, 1);
}

TEST_F(SqlStandinEngineLogInfo, DamagedVlfHeaders) {
    struct Case {
        const char* damage;
        int32_t native;
    } cases[] = {
        {"damage vlf 2 kind=magic", 9004},
        {"damage vlf 3 kind=size value=0", 9004},
        {"damage vlf 1 kind=size value=0x7fffffff", 9004},
        // A wrong parity is the header's own value: reported, not refused.
        {"damage vlf 2 kind=parity value=0x11", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        Build(std::string(kLogInfoScript) + c.damage + "\n");
        if (HasFatalFailure()) return;
        Wire::BatchReply r = Exec("dbcc loginfo([imaged]) with tableresults");
        const Wire::Diag* e = FirstError(r);
        if (c.native == 0) {
            EXPECT_EQ(e, nullptr) << Describe(r);
            ASSERT_EQ(RowSets(r).size(), 1u);
            EXPECT_EQ(RowSets(r)[0]->rows.at(1).at(5).i, 0x11);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->native, c.native);
        EXPECT_EQ(e->message, "An error occurred while processing the log for database 'imaged'.");
    }
}

}  // namespace
}  // namespace Testing
}  // namespace Engine
}  // namespace SqlStandin
