// A build that goes on: the same script run in parts into one resumable
// build writes what BuildImage writes for it whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DatabaseDescription.h"
#include "ImageFixture.h"
#include "LogLayout.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Pre-existing tables, rows in a clustered table and a heap that fills a
// page, an update that grows a row, a rolled-back delete, DDL and
// security rows, a checkpoint, backups of every kind, and the drop of a
// table with rows (its sysindexes rows logged as its pages have them).
const std::string kParts[] = {
    "database R dbid=7\n"
    "vlf size=64KB count=3\n"
    "table early\ncolumn early a int\ncolumn early b varchar(20) null\n"
    "table shop clustered=id\ncolumn shop id int\ncolumn shop name varchar(300) null\n"
    "table heap\ncolumn heap k int\ncolumn heap pad char(2000) null\n"
    "begin L name=load\nrow insert L shop as=r1 id=1 name=a\nrow insert L shop as=r2 id=2 name=b\ncommit L\n"
    "seed\n",
    "# the lines after the image's own\n"
    "table later\ncolumn later x int\nbegin D\ncreate D later\ncommit D\n"
    "begin H\nrow insert H heap k=1 pad=x\nrow insert H heap k=2 pad=y\nrow insert H heap as=h3 k=3 pad=z\n"
    "row insert H heap k=4 pad=w\nrow insert H heap k=5 pad=v\ncommit H\n",
    "begin U spid=55 uid=1\nrow update U shop r1 name=" + std::string(280, 'q') + "\ncommit U\n"
    "begin X\nrow delete X shop r2\nabort X\n"
    "checkpoint\nbackup database full.bak\n",
    "begin M\nrow insert M heap k=6 pad=u\nrow insert M early a=1 b=e\ncommit M\nbackup log log1.bak\n"
    "begin G\naddlogin G bob\nadduser G bob\ngrant G select object=shop user=bob\ncommit G\n"
    "begin N\nrow insert N shop id=3 name=c\ncommit N\nbackup diff diff1.bak\n"
    "begin O\nrow delete O heap h3\ncommit O\nbackup log log2.bak\n"
    "begin Z\ndrop Z heap\ncommit Z\n",
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

struct Split {
    const char* name;
    bool perLine;  // every line after the tables' parts a run of its own; otherwise each part
};

class SqlServerImageBuilderResumeTest : public ImageFixture, public ::testing::WithParamInterface<Split> {};

// The parts are run one after the other; where a run left a block open
// (and finishing cut it) the next run starts with a flush line, as a live
// image writes it into its kept script. The script of every line run, built
// whole, gives the same files and manifest byte for byte.
TEST_P(SqlServerImageBuilderResumeTest, PartsBuildWhatTheWholeScriptBuilds) {
    std::vector<std::string> runs;
    // A table is declared and created in one run: the end of a run puts
    // the tables declared without a create on the pages, as the end of a
    // script does.
    for (const std::string& part : kParts) {
        if (!GetParam().perLine || &part < &kParts[2]) {
            runs.push_back(part);
            continue;
        }
        for (const std::string& l : Lines(part)) runs.push_back(l);
    }
    BuildOptions options;
    options.outputDir = (m_dir / "parts").string();
    ResumableBuild build(options);
    std::string whole, pending, err;
    int cuts = 0;
    for (const std::string& run : runs) {
        ASSERT_TRUE(build.Run(pending + run, err)) << err << "\nin the run of: " << run;
        whole += pending + run;
        pending = build.EndedOpenBlock() ? "flush\n" : "";
        cuts += !pending.empty();
    }
    if (GetParam().perLine) {
        EXPECT_GT(cuts, 0) << "no run left a block open";
    }
    ImageManifest manifest;
    ASSERT_TRUE(Build(whole, manifest, "whole")) << m_err;
    const ImageManifest& resumed = build.Manifest();
    EXPECT_EQ(resumed.records.size(), manifest.records.size());
    EXPECT_EQ(resumed.backups.size(), 4u);
    ASSERT_FALSE(manifest.records.empty());
    EXPECT_EQ(resumed.records.back().line, manifest.records.back().line);
    const std::string parts = (m_dir / "parts").string(), full = (m_dir / "whole").string();
    for (const char* file : {"R.mdf", "R_log.ldf", "full.bak", "log1.bak", "diff1.bak", "log2.bak"})
        EXPECT_TRUE(ReadBytes(m_dir / "parts" / file) == ReadBytes(m_dir / "whole" / file)) << file;
    EXPECT_EQ(Replaced(ReadBytes(m_dir / "parts" / "R.manifest"), parts, full), ReadBytes(m_dir / "whole" / "R.manifest"));
    if (manifest.descriptionWritten) {
        EXPECT_TRUE(Replaced(ReadBytes(resumed.descriptionPath), parts, full) == ReadBytes(manifest.descriptionPath));
    }
}

INSTANTIATE_TEST_SUITE_P(Splits, SqlServerImageBuilderResumeTest,
                         ::testing::Values(Split{"EachPart", false}, Split{"EachLine", true}),
                         [](const ::testing::TestParamInfo<Split>& info) { return std::string(info.param.name); });

class SqlServerImageBuilderResumeFailureTest : public ImageFixture {};

// A failing line names its place in the whole script, and the build it
// left part-way takes no more lines.
TEST_F(SqlServerImageBuilderResumeFailureTest, AFailedLineSpendsTheBuild) {
    BuildOptions options;
    options.outputDir = (m_dir / "out").string();
    ResumableBuild build(options);
    std::string err;
    ASSERT_TRUE(build.Run(kParts[0], err)) << err;
    const int lines = static_cast<int>(Lines(kParts[0]).size());
    EXPECT_FALSE(build.Spent());
    EXPECT_FALSE(build.Run("begin Q\nrow insert Q shop id=9 name=z\nrow insert Q nosuch a=1\n", err));
    EXPECT_EQ(err.rfind("line " + std::to_string(lines + 3) + ": ", 0), 0u) << err;
    EXPECT_TRUE(build.Spent());
    EXPECT_FALSE(build.Run("commit Q\n", err));
    EXPECT_TRUE(build.Spent());
}

// Damage lines change the files once they are written; a build that holds
// them refuses to go on rather than damage them again.
TEST_F(SqlServerImageBuilderResumeFailureTest, AScriptWithDamageIsBuiltOnce) {
    BuildOptions options;
    options.outputDir = (m_dir / "out").string();
    ResumableBuild build(options);
    std::string err;
    ASSERT_TRUE(build.Run("database D\nvlf size=64KB\nbegin T\ncommit T\ndamage block 1 kind=parity\n", err)) << err;
    EXPECT_FALSE(build.Run("flush\n", err));
    EXPECT_NE(err.find("damage"), std::string::npos) << err;
}

// seed puts the pre-existing tables' system rows on the pages where it
// stands: a table created after it has its system rows logged behind
// them, where without it they were placed first and the seeded rows
// pushed them on at the end.
TEST_F(SqlServerImageBuilderResumeFailureTest, SeedPlacesThePreExistingTablesWhereItStands) {
    const std::string base = "database S\nvlf size=1MB\n"
                             "table one\ncolumn one a int\ntable two\ncolumn two b int\n";
    const std::string tail = "table later\ncolumn later x int\nbegin C\ncreate C later\ncommit C\n";
    auto createSlot = [&](const std::string& script, const char* sub) {
        ImageManifest m;
        EXPECT_TRUE(Build(script, m, sub)) << m_err;
        for (const ManifestDdl& d : m.ddl)
            if (d.kind == "create-table" && d.object == "later" && !d.lsns.empty())
                for (const ManifestRecord& r : m.records)
                    if (r.lsn == d.lsns.front()) return static_cast<int>(r.rowId.slot);
        ADD_FAILURE() << "no logged create of later";
        return -1;
    };
    const int seeded = createSlot(base + "seed\n" + tail, "seeded");
    const int atEnd = createSlot(base + tail, "atend");
    EXPECT_GT(seeded, atEnd);
}

// A run's full log grows by VLFs of the size asked for, where it fills:
// the files are those of the script with the lines that add them before
// the run's own (after the lines it skips, the cut of the block the run
// before left open and a note). A run that took a VLF those lines would
// have changed (one reused, or a log backup line before the log filled), or
// that needs more VLFs than it may add, fills the log as it would without
// them. A line that fails behind the VLFs is named as that script names it.
TEST_F(SqlServerImageBuilderResumeFailureTest, AFullLogGrowsAsLinesBeforeTheRunWouldGrowIt) {
    struct Case {
        const char* name;
        int before;            // rows run before, in a run of their own
        bool truncated;        // the log truncated behind them, its first VLF inactive
        const char* first;     // the run's first line of its own
        int rows, most;
        const char* last;      // a line behind the rows
        int grown;             // the VLFs the log grows by; -1: the run fills the log
    };
    const Case cases[] = {
        {"a run that fits", 4, false, "", 4, 8, "", 0},
        {"a run that fills the log", 30, false, "", 40, 8, "", 1},
        {"a run that takes several VLFs", 4, false, "", 160, 8, "", 3},
        {"a run that grows the log, then fails", 4, false, "", 160, 8, "row insert g nosuch a=1", 3},
        {"a run that reuses an inactive VLF first", 60, true, "", 160, 8, "", -1},
        {"a run that backs up the log first", 4, false, "backup log g.bak", 160, 8, "", -1},
        {"a run that needs more VLFs than it may add", 4, false, "", 160, 2, "", -1},
    };
    const std::string base = "database G dbid=9\ndatafile pages=256\nvlf size=16KB count=2\n"
                             "table notes\ncolumn notes id int\ncolumn notes memo varchar(200) null\nseed\nflush\n";
    int n = 0;
    auto rows = [&](const std::string& x, int count) {
        std::string text = "begin " + x + "\n";
        for (int i = 0; i < count; ++i, ++n)
            text += "row insert " + x + " notes id=" + std::to_string(n) + " memo=" + std::string(150, 'a' + n % 26) + "\n";
        return text + "commit " + x + "\n";
    };
    int built = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = "grow" + std::to_string(++built);
        BuildOptions options;
        options.outputDir = (m_dir / sub).string();
        ResumableBuild build(options);
        std::string err, whole = base + rows("p", c.before) + "checkpoint\n";
        ASSERT_TRUE(build.Run(whole, err)) << err;
        if (c.truncated) {
            const std::string truncate = "truncate-log " + LsnText(build.Manifest().lastCheckpointLsn) + "\n";
            ASSERT_TRUE(build.Run(truncate, err)) << err;
            whole += truncate;
            ASSERT_EQ(build.Manifest().vlfs[0].status, LogLayout::kVlfStatusUnused) << "the first VLF is still active";
        }
        const std::string skipped = "flush\n# a note\n";
        const std::string own = (*c.first ? std::string(c.first) + "\n" : std::string()) + rows("g", c.rows) +
                                (*c.last ? std::string(c.last) + "\n" : std::string());
        build.GrowLogWhenFull(16384, c.most, 2);
        const bool ran = build.Run(skipped + own, err);
        if (c.grown < 0) {
            EXPECT_FALSE(ran);
            EXPECT_NE(err.find("the log is full"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(ran, !*c.last) << err;
        EXPECT_EQ(build.LogGrowth(), c.grown);
        whole += skipped;
        for (int i = 0; i < build.LogGrowth(); ++i) whole += "vlf size=16KB\n";
        whole += own;
        ImageManifest manifest;
        if (!ran) {
            EXPECT_FALSE(Build(whole, manifest, sub + "-whole"));
            EXPECT_EQ(err, m_err);
            continue;
        }
        ASSERT_TRUE(Build(whole, manifest, sub + "-whole")) << m_err;
        const std::string parts = (m_dir / sub).string(), full = (m_dir / (sub + "-whole")).string();
        for (const char* file : {"G.mdf", "G_log.ldf"})
            EXPECT_TRUE(ReadBytes(m_dir / sub / file) == ReadBytes(m_dir / (sub + "-whole") / file)) << file;
        EXPECT_TRUE(Replaced(ReadBytes(m_dir / sub / "G.manifest"), parts, full) ==
                    ReadBytes(m_dir / (sub + "-whole") / "G.manifest"))
            << "manifest";
        // The next run goes on from the grown log as the script does.
        const std::string cut = build.EndedOpenBlock() ? "flush\n" : "", next = rows("h", 40);
        build.GrowLogWhenFull(16384, c.most, cut.empty() ? 0 : 1);
        ASSERT_TRUE(build.Run(cut + next, err)) << err;
        whole += cut;
        for (int i = 0; i < build.LogGrowth(); ++i) whole += "vlf size=16KB\n";
        ASSERT_TRUE(Build(whole + next, manifest, sub + "-next")) << m_err;
        EXPECT_TRUE(ReadBytes(m_dir / sub / "G_log.ldf") == ReadBytes(m_dir / (sub + "-next") / "G_log.ldf"));
        EXPECT_TRUE(ReadBytes(m_dir / sub / "G.mdf") == ReadBytes(m_dir / (sub + "-next") / "G.mdf"));
    }
}

class SqlServerImageBuilderResumeWritesTest : public ImageFixture {
protected:
    // The pages of two data files that differ, and those of the longer.
    static std::vector<uint32_t> DifferingPages(const std::string& a, const std::string& b) {
        std::vector<uint32_t> pages;
        const size_t page = 8192;
        for (size_t p = 0; p * page < std::max(a.size(), b.size()); ++p)
            if ((p + 1) * page > a.size() || (p + 1) * page > b.size() ||
                a.compare(p * page, page, b, p * page, page) != 0)
                pages.push_back(static_cast<uint32_t>(p));
        return pages;
    }
    static ino_t Inode(const std::filesystem::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

// Each run after the first writes only what it changed: the pages whose
// bytes differ from the file the run before left, backup files a new
// backup goes to, and (without the user tables' rows) the description
// only when the system tables' rows changed. The files stay what the
// whole script builds (see PartsBuildWhatTheWholeScriptBuilds).
TEST_F(SqlServerImageBuilderResumeWritesTest, ARunWritesOnlyWhatItChanged) {
    BuildOptions options;
    options.outputDir = (m_dir / "out").string();
    options.describeUserRows = false;
    ResumableBuild build(options);
    std::string err;
    ASSERT_TRUE(build.Run(kParts[0], err)) << err;
    const std::filesystem::path data = m_dir / "out" / "R.mdf", desc = build.Manifest().descriptionPath;
    std::string before = ReadBytes(data);
    ASSERT_EQ(build.ChangedPages().size(), before.size() / 8192) << "the first run writes every page";

    struct Step {
        const char* lines;
        bool describes;  // changes the system tables' rows
    };
    const Step steps[] = {
        {"begin A\nrow insert A shop id=4 name=d\ncommit A\n", false},
        {"begin B\nrow insert B heap k=1 pad=x\ncommit B\n", true},  // the heap's first page in its sysindexes row
        {"begin C\nrow insert C heap k=2 pad=y\ncommit C\n", false},
        {"begin D\nrow delete D shop r1\ncommit D\n", false},
        {"table later\ncolumn later x int\nbegin E\ncreate E later\ncommit E\n", true},
        {"checkpoint\n", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.lines);
        const ino_t described = Inode(desc);
        ASSERT_TRUE(build.Run(step.lines, err)) << err;
        const std::string after = ReadBytes(data);
        const std::vector<uint32_t> differ = DifferingPages(before, after);
        EXPECT_FALSE(differ.empty());
        EXPECT_EQ(build.ChangedPages(), differ);
        EXPECT_EQ(Inode(desc) != described, step.describes);
        before = after;
    }
    SqlStandin::Catalog::DatabaseDescription d;
    ASSERT_TRUE(SqlStandin::Catalog::ReadDescription(desc.string(), d, err)) << err;
    bool later = false;
    for (const SqlStandin::Catalog::UserTable& u : d.userTables) {
        EXPECT_TRUE(u.rows.empty()) << u.name;
        later = later || u.name == "later";
    }
    EXPECT_TRUE(later);

    // A backup file is written by the run that takes the backup, and again
    // only by a run that adds a set to it.
    const std::filesystem::path log1 = m_dir / "out" / "log1.bak";
    ASSERT_TRUE(build.Run("backup log log1.bak\n", err)) << err;
    const std::string first = ReadBytes(log1);
    ASSERT_FALSE(first.empty());
    std::filesystem::remove(log1);
    ASSERT_TRUE(build.Run("begin F\nrow insert F shop id=5 name=e\ncommit F\n", err)) << err;
    EXPECT_FALSE(std::filesystem::exists(log1));
    ASSERT_EQ(build.Manifest().backups.size(), 1u);
    EXPECT_EQ(build.Manifest().backups[0].mtf.fileSize, first.size());
    ASSERT_TRUE(build.Run("backup log log1.bak append=1\n", err)) << err;
    const std::string both = ReadBytes(log1);
    ASSERT_GT(both.size(), first.size());
    EXPECT_EQ(both.compare(0, build.Manifest().backups[1].mtf.sets.back().ssetPosition, first, 0,
                           build.Manifest().backups[1].mtf.sets.back().ssetPosition),
              0);
    EXPECT_EQ(build.Manifest().backups[0].mtf.fileSize, both.size());
}

}  // namespace
