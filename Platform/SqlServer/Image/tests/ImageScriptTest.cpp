// The script: its mistakes are refused with the line that holds them; the
// tool writes the files and a manifest whose record lines follow the log;
// the database description names the files written.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LogWalk.h"

#ifdef VANTREL_IMAGE_HAVE_CATALOG
#include "DatabaseDescription.h"
#endif

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

// Runs image scripts and checks what comes out, both through the fixture's Build and through the
// image-build executable. Faulty scripts must fail with a message that holds the expected text. A
// good script's manifest is compared, record by record, with a separate walk of the log file the
// tool wrote. Lines and Field cut the manifest's text into values for that comparison, and RunTool
// supplies the exit codes. The last test reads the database description back and compares its rows
// with the script's values and the manifest's paths.
class SqlServerImageBuilderScriptTest : public ImageFixture {};

TEST_F(SqlServerImageBuilderScriptTest, MistakesAreRefusedWithTheirLine) {
    const std::string db = "database X\nvlf size=64KB\n";
    // The error is a fragment to be found in the message, not the whole of it. The empty script's
    // fragment has no line number. In the full-log case, 100 bodies of 2000 bytes make 200000
    // bytes against a single VLF of 9216.
    struct Case {
        std::string script;
        std::string error;
    } cases[] = {
        {"", "names no database"},
        {"vlf size=1MB\n", "line 1: the first command must be"},
        {"# comment\n\ndatabase X\nfrobnicate\n", "line 4: unknown command frobnicate"},
        {"database X\ndatabase Y\n", "line 2: database given twice"},
        {"database X version=9\n", "line 1: version must be 7 or 8"},
        {"database X\nvlf size=1000\n", "line 2: a VLF's size must be a multiple of 512"},
        {"database X\nvlf size=64KB parity=0x20\n", "line 2: parity must be 0x40 or 0x80"},
        {"database X\nbegin T1\n", "line 2: no VLF declared"},
        {db + "begin T1 colour=red\n", "line 3: unknown option colour for begin"},
        {db + "begin T1 uid=70000\n", "line 3: bad value for uid: 70000"},
        {db + "begin T1 time=2026-02-30T00:00:00\n", "line 3: bad time: 2026-02-30T00:00:00"},
        {db + "begin T1 name=\"open\n", "line 3: unterminated quote"},
        {db + "begin T1 uid=1 uid=2\n", "line 3: option uid given twice"},
        {db + "commit T9\n", "line 3: no transaction T9 was begun"},
        {db + "begin T1\nbegin T1\n", "line 4: transaction T1 is already open"},
        {db + "begin T1\ncommit T1\ninsert T1 body=00\n", "line 5: transaction T1 has ended"},
        {db + "begin T1\ninsert T1 body=XYZ\n", "line 4: body is not hex"},
        {db + "begin T1\ninsert T1 rowid=1:2\n", "line 4: rowid must be PAGE:FILE:SLOT"},
        {db + "insert - body=00\n", "line 3: a row operation needs a transaction"},
        {db + "record - op=COMMIT_XACT\n", "line 3: use begin, commit, abort or checkpoint"},
        {db + "record - op=FROB\n", "line 3: unknown operation FROB"},
        {db + "begin T1\ninsert T1 body=" + std::string(2 * 61400, '0') + "\n", "line 4: a record of"},
        {"database X\nvlf size=9KB\nbulk transactions=100 bodysize=2000\n", "line 3: the log is full"},
        {db + "page 9 object=1\n", "line 3: page 9 is the file header or boot page"},
        {db + "page 40 object=1\ndatafile pages=20\n", "line 4: the data file must hold page 40"},
        {db + "boot lastckpt=1:2\n", "line 3: bad LSN for lastckpt: 1:2"},
        {db + "backup tape x.bak\n", "line 3: backup log FILE or backup database FILE"},
        {db + "backup log x.trn\nbackup log x.trn\n", "line 4: backup file x.trn is written twice"},
        {db + "damage block 5 kind=count\n", "line 3: no block 5"},
        {db + "damage block 1 kind=melt\n", "line 3: unknown damage kind melt for a block"},
        {db + "begin T\ncommit T\ndamage block 1 kind=parity sector=middle\n", "line 5: block 1 has no middle sector"},
        {db + "damage page 20 kind=torn\n", "line 3: page 20 is not written with torn bits"},
    };
    for (const Case& c : cases) {
        // The checks in the loop don't stop the test, so one run can report several failing cases,
        // and the trace tells which script each belongs to.
        SCOPED_TRACE(c.script);
        ImageManifest m;
        EXPECT_FALSE(Build(c.script, m));
        EXPECT_NE(m_err.find(c.error), std::string::npos) << m_err;
    }
}

// The prefixes are passed with their trailing space, which keeps "backup " from also matching
// "backup-vlf " lines. A file that can't be opened gives an empty list, so the callers' count
// checks fail.
std::vector<std::string> Lines(const std::string& path, const std::string& prefix) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

std::string Field(const std::string& line, const std::string& key) {
    // The leading space makes the key match as a whole word and not as the tail of a longer key.
    // For "record op=X" and key "op", the match is at 6 and the value starts at 6 + 2 + 2 = 10.
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 2;
    // For the last field on a line the search for a space gives npos, and substr then stops at the
    // end of the line.
    return line.substr(start, line.find(' ', start) - start);
}

// The arguments reach the shell unquoted, so paths in them must hold no spaces. Standard error
// replaces the contents of errFile on each run. The result is the exit code, or -1 if there was no
// normal exit, which matches none of the expected codes.
int RunTool(const std::string& args, const std::string& errFile) {
    const std::string command = std::string(VANTREL_BIN_DIR) + "/image-build " + args + " >/dev/null 2>" + errFile;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SqlServerImageBuilderScriptTest, ToolWritesTheFilesAndAManifestInLogOrder) {
    const std::string scriptPath = (m_dir / "shop.script").string();
    {
        // The inner block closes the stream, so the script is fully on disk before the tool reads
        // it.
        std::ofstream s(scriptPath);
        // The two transactions overlap: T2 begins before T1 commits and is still open at the
        // checkpoint. The 3000 hex digits make a body of 1500 bytes.
        s << "database Shop dbid=8\nvlf size=16KB count=3\n"
             "begin T1 name=\"big order\" uid=3 spid=60 time=2026-12-01T10:00:00\n"
             "insert T1 body=" << std::string(3000, 'a') << "\n"
             "begin T2\ninsert T2 body=0102\ncommit T1\ncheckpoint\nabort T2\nbackup log shop1.trn\n";
    }
    const std::string out = (m_dir / "out").string();
    ASSERT_EQ(RunTool(scriptPath + " " + out, (m_dir / "err").string()), 0);
    const std::string manifest = out + "/Shop.manifest";
    const LogWalk walk = WalkLogFile(ReadAll(out + "/Shop_log.ldf"));
    ASSERT_EQ(walk.error, "");
    EXPECT_EQ(ReadAll(out + "/Shop.mdf").size(), 16u * SqlStandin::Image::PageLayout::kPageSize);
    EXPECT_FALSE(ReadAll(out + "/shop1.trn").empty());
    const std::vector<std::string> records = Lines(manifest, "record ");
    // The loop below indexes both lists with one counter, so a difference in length must end the
    // test here.
    ASSERT_EQ(records.size(), walk.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(Field(records[i], "lsn"), LsnText(walk.records[i].lsn)) << records[i];
        EXPECT_EQ(Field(records[i], "offset"), std::to_string(walk.records[i].fileOffset)) << records[i];
        EXPECT_EQ(Field(records[i], "length"), std::to_string(walk.records[i].bytes.size())) << records[i];
    }
    EXPECT_EQ(Field(records[0], "op"), "BEGIN_XACT");
    EXPECT_EQ(Field(records[0], "uid"), "3");
    EXPECT_EQ(Field(records[0], "spid"), "60");
    // The space in the name is written as a backslash and an s, which keeps the value free of the
    // spaces that separate fields.
    EXPECT_EQ(Field(records[0], "name"), "big\\sorder");
    // The script gives whole seconds; the manifest adds the milliseconds.
    EXPECT_EQ(Field(records[0], "time"), "2026-12-01T10:00:00.000");
    EXPECT_EQ(Field(records[0], "xact"), "0000:00000200");
    EXPECT_EQ(Field(records[1], "context"), "HEAP");
    EXPECT_EQ(Lines(manifest, "open ").size(), 1u);
    EXPECT_EQ(Lines(manifest, "block ").size(), walk.blocks.size());
    EXPECT_EQ(Lines(manifest, "vlf ").size(), 3u);
    ASSERT_EQ(Lines(manifest, "backup ").size(), 1u);
    EXPECT_EQ(Field(Lines(manifest, "backup ")[0], "vlfs"), std::to_string(Lines(manifest, "backup-vlf ").size()));

    // A bad script: exit 1 and the line on standard error.
    {
        // Opening the stream again empties the script file, so only the faulty script remains.
        std::ofstream s(scriptPath);
        s << "database Shop\nvlf size=16KB\nbegin T1 spid=x\n";
    }
    const std::string errFile = (m_dir / "err2").string();
    EXPECT_EQ(RunTool(scriptPath + " " + (m_dir / "out2").string(), errFile), 1);
    const std::vector<uint8_t> err = ReadAll(errFile);
    EXPECT_NE(std::string(err.begin(), err.end()).find("image-build: line 3: bad value for spid: x"),
              std::string::npos);
    // A call without arguments exits with 2, which sets it apart from the 1 of a faulty script.
    EXPECT_EQ(RunTool("", errFile), 2);
}

TEST_F(SqlServerImageBuilderScriptTest, DescriptionNamesTheFilesWritten) {
#ifndef VANTREL_IMAGE_HAVE_CATALOG
    GTEST_SKIP() << "the catalogue's description writer is not built";
#else
    ImageManifest m;
    ASSERT_TRUE(Build("database Desc dbid=11 version=7\nvlf size=16KB count=2\n", m)) << m_err;
    ASSERT_TRUE(m.descriptionWritten);
    SqlStandin::Catalog::DatabaseDescription d;
    std::string err;
    ASSERT_TRUE(SqlStandin::Catalog::ReadDescription(m.descriptionPath, d, err)) << err;
    EXPECT_EQ(d.name, "Desc");
    EXPECT_EQ(d.dbid, 11);
    EXPECT_EQ(d.version, 7);
    // The pointer returned leads into d.tables, so it is valid only while d lives unchanged. A
    // missing table gives null, which each caller asserts against before use.
    auto table = [&](const std::string& name) -> const SqlStandin::Catalog::TableRows* {
        for (const auto& t : d.tables)
            if (t.table == name) return &t;
        return nullptr;
    };
    auto column = [](const SqlStandin::Catalog::TableRows& t, const std::string& name) {
        for (size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i] == name) return i;
        ADD_FAILURE() << "no column " << name;
        // A missing column is recorded as a failure and the test goes on with column 0. The zero
        // is a size_t because both returns must agree on the lambda's deduced type.
        return size_t{0};
    };
    const auto* files = table("sysfiles");
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->rows.size(), 2u);
    const size_t status = column(*files, "status"), filename = column(*files, "filename"),
                 fileid = column(*files, "fileid");
    EXPECT_EQ(files->rows[0][fileid].i, 1);
    // Bit 0x40 of status tells the two files apart: clear for the data file, set for the log.
    EXPECT_EQ(files->rows[0][status].i & 0x40, 0);
    // The description holds absolute, normalised paths, so the manifest's path is brought to the
    // same form before comparing.
    EXPECT_EQ(files->rows[0][filename].bytes, std::filesystem::absolute(m.dataPath).lexically_normal().string());
    EXPECT_EQ(files->rows[1][fileid].i, 2);
    EXPECT_EQ(files->rows[1][status].i & 0x40, 0x40);
    EXPECT_EQ(files->rows[1][filename].bytes, std::filesystem::absolute(m.logPath).lexically_normal().string());
    const auto* groups = table("sysfilegroups");
    ASSERT_NE(groups, nullptr);
    ASSERT_EQ(groups->rows.size(), 1u);
    EXPECT_EQ(groups->rows[0][column(*groups, "groupname")].bytes, "PRIMARY");
    const auto* dbs = table("sysdatabases");
    ASSERT_NE(dbs, nullptr);
    ASSERT_EQ(dbs->rows.size(), 1u);
    EXPECT_EQ(dbs->rows[0][column(*dbs, "name")].bytes, "Desc");
    EXPECT_EQ(dbs->rows[0][column(*dbs, "dbid")].i, 11);
#endif
}

}  // namespace
