// A live image publishes each change into the files it serves: after every
// change the served data file and log are the builder's, the manifest
// beside them holds the lines of the image's manifest, a failed change
// leaves all three as they were, and opening the image again finds them
// the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "LiveImage.h"
#include "LogLayout.h"

using namespace SqlStandin::Image;
using namespace ImageTest;
namespace L = SqlStandin::Image::LogLayout;

namespace {

const char kLiveScript[] =
    "database L dbid=8\n"
    "datafile pages=64\n"
    "vlf size=64KB count=3\n"
    "table notes\n"
    "column notes id int\n"
    "column notes memo varchar(200) null\n"
    "table keyed clustered=k\n"
    "column keyed k int\n"
    "column keyed v varchar(300) null\n";

std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class SqlServerLiveImageTest : public ImageFixture {
protected:
    void SetUp() override {
        ImageFixture::SetUp();
        BuildOptions options;
        options.outputDir = (m_dir / "image").string();
        ImageManifest manifest;
        std::string err;
        ASSERT_TRUE(BuildLiveImage(kLiveScript, options, manifest, err)) << err;
        m_dataPath = manifest.dataPath;
        m_logPath = manifest.logPath;
        m_manifestPath = (m_dir / "image" / "L.manifest").string();
        Open();
    }
    void Open() {
        std::string err;
        m_live.reset();
        m_live = LiveImage::Open(m_dataPath, "L", err);
        ASSERT_TRUE(m_live) << err;
    }
    // The served files are those the builder wrote for every change so
    // far, and the manifest file holds the manifest's lines.
    void ExpectPublished() {
        const ImageManifest& m = m_live->Manifest();
        EXPECT_TRUE(ReadBytes(m_dataPath) == ReadBytes(m_live->PrivateDir() + "/L.mdf")) << "data file";
        EXPECT_TRUE(ReadBytes(m_logPath) == ReadBytes(m_live->PrivateDir() + "/L_log.ldf")) << "log file";
        std::ostringstream text;
        m.WriteText(text);
        EXPECT_EQ(SortedLines(ReadBytes(m_manifestPath)), SortedLines(text.str()));
    }
    bool Apply(const std::vector<std::string>& lines) {
        m_err.clear();
        return m_live->Apply(lines, {}, m_err);
    }

    std::string m_dataPath, m_logPath, m_manifestPath;
    std::unique_ptr<LiveImage> m_live;
};

TEST_F(SqlServerLiveImageTest, EachChangeIsPublishedAndAFailedOneLeavesTheFiles) {
    ExpectPublished();
    // Heap rows that fill pages, clustered rows that split one, updates,
    // deletes and a checkpoint, each a change of its own.
    std::vector<std::vector<std::string>> changes;
    for (int i = 1; i <= 60; ++i) {
        const std::string x = "x" + std::to_string(i);
        changes.push_back({"begin " + x, "row insert " + x + " notes as=n" + std::to_string(i) + " id=" +
                                             std::to_string(i) + " memo=" + std::string(150, 'a' + i % 26),
                           "commit " + x});
        changes.push_back({"begin k" + x, "row insert k" + x + " keyed as=k" + std::to_string(i) + " k=" +
                                              std::to_string((i * 37) % 61) + " v=" + std::string(250, 'b'),
                           "commit k" + x});
    }
    changes.push_back({"begin u", "row update u notes n3 memo=shorter", "commit u"});
    changes.push_back({"begin d", "row delete d keyed k5", "commit d"});
    changes.push_back({"checkpoint"});
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(changes[i].front());
        ASSERT_TRUE(Apply(changes[i])) << m_err;
        if (i % 15 == 0 || i + 1 == changes.size()) ExpectPublished();
    }
    ASSERT_GT(m_live->Manifest().rowPages.size(), 4u);

    const std::string data = ReadBytes(m_dataPath), log = ReadBytes(m_logPath), manifest = ReadBytes(m_manifestPath);
    const size_t records = m_live->Manifest().records.size();
    EXPECT_FALSE(Apply({"begin f", "row insert f notes id=99 memo=z", "row insert f nosuch a=1", "commit f"}));
    EXPECT_NE(m_err.find("nosuch"), std::string::npos) << m_err;
    EXPECT_TRUE(ReadBytes(m_dataPath) == data);
    EXPECT_TRUE(ReadBytes(m_logPath) == log);
    EXPECT_TRUE(ReadBytes(m_manifestPath) == manifest);
    EXPECT_EQ(m_live->Manifest().records.size(), records);

    ASSERT_TRUE(Apply({"begin g", "row insert g notes id=100 memo=after", "commit g"})) << m_err;
    ExpectPublished();
    const std::vector<std::string> lines = SortedLines(ReadBytes(m_manifestPath));
    Open();
    ExpectPublished();
    EXPECT_EQ(SortedLines(ReadBytes(m_manifestPath)), lines);
}

// A transaction made of several changes: each change is in the served
// data file and log at once; the manifest describes the image between
// transactions, so it is written whole with the change that ends one.
TEST_F(SqlServerLiveImageTest, TheManifestIsWrittenWhenTheTransactionEnds) {
    const std::string manifest = ReadBytes(m_manifestPath);
    ASSERT_TRUE(Apply({"begin t", "row insert t notes as=n1 id=1 memo=first", "flush"})) << m_err;
    EXPECT_TRUE(ReadBytes(m_dataPath) == ReadBytes(m_live->PrivateDir() + "/L.mdf")) << "data file";
    EXPECT_TRUE(ReadBytes(m_logPath) == ReadBytes(m_live->PrivateDir() + "/L_log.ldf")) << "log file";
    EXPECT_TRUE(ReadBytes(m_manifestPath) == manifest);
    ASSERT_TRUE(Apply({"row insert t keyed as=k1 k=7 v=second", "flush"})) << m_err;
    EXPECT_TRUE(ReadBytes(m_manifestPath) == manifest);
    ASSERT_TRUE(Apply({"commit t"})) << m_err;
    ExpectPublished();
    // Opened again, the image writes the same manifest.
    const std::vector<std::string> lines = SortedLines(ReadBytes(m_manifestPath));
    Open();
    EXPECT_EQ(SortedLines(ReadBytes(m_manifestPath)), lines);
}

// A server killed after it published changes that ran its log round into
// a VLF earlier in the file, before the kept script took their lines: the
// image opened again serves the log of the kept script, the reused VLF's
// new blocks gone (left there, the same change made again with other
// lengths would leave blocks of the lost change behind its own, with the
// same sequence number and parity).
TEST_F(SqlServerLiveImageTest, AKilledServerThatHadBegunToReuseAVlfServesItsScriptsLog) {
    BuildOptions options;
    options.outputDir = (m_dir / "wrap").string();
    ImageManifest built;
    std::string err;
    ASSERT_TRUE(BuildLiveImage("database L dbid=8\ndatafile pages=64\nvlf size=16KB count=3\ntable notes\n"
                               "column notes id int\ncolumn notes memo varchar(200) null\n",
                               options, built, err))
        << err;
    m_dataPath = built.dataPath;
    m_logPath = built.logPath;
    m_manifestPath = (m_dir / "wrap" / "L.manifest").string();
    Open();
    int n = 0;
    auto change = [&] {
        const std::string x = "x" + std::to_string(++n);
        return Apply({"begin " + x, "row insert " + x + " notes id=" + std::to_string(n) + " memo=" + std::string(150, 'm'),
                      "commit " + x});
    };
    auto current = [&] { return m_live->Manifest().blocks.empty() ? 0u : m_live->Manifest().blocks.back().vlfIndex; };
    // The log in its last VLF, the first one truncated.
    while (current() < 3 || m_live->Manifest().vlfs[0].status != L::kVlfStatusUnused) {
        ASSERT_LT(n, 200);
        ASSERT_TRUE(change()) << m_err;
        if (n % 4 == 0) {
            ASSERT_TRUE(Apply({"checkpoint"})) << m_err;
            ASSERT_TRUE(m_live->Truncate(m_live->Manifest().lastCheckpointLsn, err)) << err;
        }
    }
    const std::string scriptPath = LiveScriptPath((m_dir / "wrap").string(), "L");
    const std::string script = ReadBytes(scriptPath), log = ReadBytes(m_logPath);
    // Changes until the log is back in the first VLF, published.
    while (current() != 1) {
        ASSERT_LT(n, 400);
        ASSERT_TRUE(change()) << m_err;
    }
    ASSERT_EQ(m_live->Manifest().vlfs[0].parity, L::kParityReuse);
    ASSERT_FALSE(ReadBytes(m_logPath) == log);
    // Killed: the kept script without their lines.
    m_live.reset();
    {
        std::ofstream out(scriptPath, std::ios::binary | std::ios::trunc);
        out << script;
    }
    Open();
    EXPECT_TRUE(ReadBytes(m_logPath) == log) << "the log as the kept script has it";
    ExpectPublished();
    ASSERT_TRUE(change()) << m_err;
    ExpectPublished();
}

// A change the log has no room for grows the log where it fills, by VLFs
// of the last one's size, in the builder it runs in: the files it leaves,
// and those of the change after it, are the ones the kept script builds
// again (with the lines that add the VLFs before the change's). A change
// that reused a VLF before the log filled would have taken a new one there
// with those lines: it is run again behind them, in a builder made again.
// A change that grows the log and then fails leaves the files as they were.
TEST_F(SqlServerLiveImageTest, AChangeThatFillsTheLogGrowsItAsTheKeptScriptDoes) {
    struct Case {
        const char* name;
        int changes, rowsEach;
        bool oneTransaction;  // the changes are one transaction, begun in the first, committed in the last
        bool truncated;       // the first VLF inactive first, so the log reuses it before it fills
        bool fails;           // the last change ends with a line that fails
        bool builtAgain;
    };
    const Case cases[] = {
        {"changes of one row, the log filling at one", 90, 1, false, false, false, false},
        {"a change of rows that take several VLFs", 1, 160, false, false, false, false},
        {"a transaction over changes, the log filling in one", 12, 12, true, false, false, false},
        {"a change that reuses an inactive VLF before the log fills", 1, 160, false, true, false, true},
        {"a change that grows the log, then fails", 1, 160, false, false, true, true},
    };
    int image = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = (m_dir / ("grow" + std::to_string(++image))).string();
        BuildOptions options;
        options.outputDir = dir;
        ImageManifest built;
        std::string err;
        ASSERT_TRUE(BuildLiveImage("database L dbid=8\ndatafile pages=256\nvlf size=16KB count=2\ntable notes\n"
                                   "column notes id int\ncolumn notes memo varchar(200) null\n"
                                   "table keyed clustered=k\ncolumn keyed k int\ncolumn keyed v varchar(300) null\n",
                                   options, built, err))
            << err;
        m_dataPath = built.dataPath;
        m_logPath = built.logPath;
        m_manifestPath = dir + "/L.manifest";
        Open();
        int n = 0;
        auto rows = [&](const std::string& x, int count, std::vector<std::string>& lines) {
            for (int i = 0; i < count; ++i, ++n) {
                lines.push_back("row insert " + x + " notes id=" + std::to_string(n) + " memo=" + std::string(150, 'm'));
                lines.push_back("row insert " + x + " keyed k=" + std::to_string((n * 37) % 1009) + " v=" +
                                std::string(120, 'a' + n % 26));
            }
        };
        auto current = [&] { return m_live->Manifest().blocks.empty() ? 0u : m_live->Manifest().blocks.back().vlfIndex; };
        if (c.truncated) {
            while (current() < 2) {
                ASSERT_LT(n, 200);
                std::vector<std::string> lines = {"begin p" + std::to_string(n)};
                const std::string x = lines[0].substr(6);
                rows(x, 1, lines);
                lines.push_back("commit " + x);
                ASSERT_TRUE(Apply(lines)) << m_err;
            }
            ASSERT_TRUE(Apply({"checkpoint"})) << m_err;
            ASSERT_TRUE(m_live->Truncate(m_live->Manifest().lastCheckpointLsn, err)) << err;
            ASSERT_EQ(m_live->Manifest().vlfs[0].status, L::kVlfStatusUnused);
        }
        const size_t vlfs = m_live->Manifest().vlfs.size();
        const uint64_t builds = m_live->Builds();
        const std::string dataBefore = ReadBytes(m_dataPath), logBefore = ReadBytes(m_logPath);
        for (int i = 0; i < c.changes; ++i) {
            const std::string x = "x" + std::to_string(c.oneTransaction ? 0 : i);
            std::vector<std::string> lines;
            if (!c.oneTransaction || i == 0) lines.push_back("begin " + x);
            rows(x, c.rowsEach, lines);
            const bool last = i + 1 == c.changes;
            if (last && c.fails) lines.push_back("row insert " + x + " nosuch a=1");
            lines.push_back(!c.oneTransaction || last ? "commit " + x : "flush");
            if (last && c.fails) {
                ASSERT_FALSE(Apply(lines));
                EXPECT_NE(m_err.find("nosuch"), std::string::npos) << m_err;
                continue;
            }
            ASSERT_TRUE(Apply(lines)) << m_err;
        }
        if (c.fails) {
            EXPECT_EQ(m_live->Manifest().vlfs.size(), vlfs);
            EXPECT_TRUE(ReadBytes(m_dataPath) == dataBefore) << "data file";
            EXPECT_TRUE(ReadBytes(m_logPath) == logBefore) << "log file";
        } else {
            ASSERT_GT(m_live->Manifest().vlfs.size(), vlfs) << "the log did not grow";
        }
        EXPECT_EQ(m_live->Builds() != builds, c.builtAgain);
        ASSERT_TRUE(Apply({"begin z", "row insert z notes id=-1 memo=after", "row insert z keyed k=-1 v=after",
                           "commit z"}))
            << m_err;
        ExpectPublished();
        const std::string data = ReadBytes(m_dataPath), log = ReadBytes(m_logPath);
        const std::vector<std::string> manifest = SortedLines(ReadBytes(m_manifestPath));
        // Built again from the kept script: the same files.
        Open();
        EXPECT_TRUE(ReadBytes(m_dataPath) == data) << "data file";
        EXPECT_TRUE(ReadBytes(m_logPath) == log) << "log file";
        EXPECT_TRUE(SortedLines(ReadBytes(m_manifestPath)) == manifest) << "manifest";
        ExpectPublished();
    }
}

// image-build --live makes the image live by itself: LiveImage opens the
// files it wrote and takes changes, and without --live it finds no live
// image there.
TEST_F(SqlServerLiveImageTest, TheToolMakesALiveImage) {
    const std::string script = (m_dir / "tool.script").string();
    std::ofstream(script) << kLiveScript;
    for (const bool live : {true, false}) {
        const std::string out = (m_dir / (live ? "tool-live" : "tool-plain")).string();
        const std::string command = std::string(VANTREL_BIN_DIR) + "/image-build " + script + " " + out +
                                    (live ? " --live" : "") + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::string err;
        std::unique_ptr<LiveImage> image = LiveImage::Open(out + "/L.mdf", "L", err);
        if (!live) {
            EXPECT_FALSE(image) << "an image built without --live is not live";
            EXPECT_EQ(err, "");
            continue;
        }
        ASSERT_TRUE(image) << err;
        EXPECT_TRUE(image->Apply({"begin t1", "row insert t1 notes id=1 memo=x", "commit t1"}, {}, err)) << err;
        // The script made no row; the change inserted one.
        const auto& ops = image->Manifest().rowOps;
        EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
                                [](const ManifestRowOp& op) { return op.op == "insert" && op.table == "notes"; }),
                  1);
    }
}

}  // namespace
