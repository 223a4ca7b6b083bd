// The images kept for the readers' tests (images/*.script): each builds,
// and its manifest shows the shape the script is there for.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ImageFixture.h"

using namespace SqlStandin::Image;
using namespace ImageTest;

namespace {

class SqlServerImageBuilderExamplesTest : public ImageFixture {
protected:
    bool BuildScript(const std::string& name, ImageManifest& m) {
        std::ifstream in(std::string(VANTREL_IMAGE_SCRIPTS_DIR) + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_FALSE(text.str().empty()) << name;
        return Build(text.str(), m, name);
    }
    static size_t Count(const ImageManifest& m, const std::string& op, const std::string& shape, bool compensation = false) {
        size_t n = 0;
        for (const ManifestRowOp& r : m.rowOps) n += r.op == op && r.shape == shape && r.compensation == compensation;
        return n;
    }
};

TEST_F(SqlServerImageBuilderExamplesTest, EachImageShowsItsShape) {
    ImageManifest m;
    ASSERT_TRUE(BuildScript("rows.script", m)) << m_err;
    EXPECT_EQ(Count(m, "insert", "insert"), 5u);
    EXPECT_EQ(Count(m, "update", "modify-row"), 2u);
    EXPECT_EQ(Count(m, "update", "modify-columns"), 1u);
    EXPECT_EQ(Count(m, "delete", "delete"), 2u) << "bob's, and alice's that the abort undoes";
    EXPECT_EQ(Count(m, "insert", "insert", true) + Count(m, "update", "modify-row", true) +
                  Count(m, "delete", "delete", true),
              3u)
        << "the aborted transaction's compensation records";
    EXPECT_EQ(m.records.back().op, 130);

    ASSERT_TRUE(BuildScript("forwarded.script", m)) << m_err;
    EXPECT_EQ(Count(m, "update", "forward"), 1u);

    ASSERT_TRUE(BuildScript("split.script", m)) << m_err;
    ASSERT_EQ(Count(m, "split", "split"), 1u);
    for (const ManifestRowOp& r : m.rowOps)
        if (r.op == "split") {
            EXPECT_EQ(r.lsns.size(), 2u);
            // SQL Server's own transaction, begun and committed inside the
            // second one.
            EXPECT_NE(XactIdText(r.xact), XactIdText(m.rowOps.back().xact)) << "the split is no change of the user's";
            std::vector<uint8_t> ops;
            for (const ManifestRecord& rec : m.records)
                if (rec.xact == r.xact) {
                    ops.push_back(rec.op);
                    if (rec.op == 128) {
                        EXPECT_EQ(rec.name, "SplitNext");
                        EXPECT_EQ(rec.spid, 0u);
                    }
                }
            // The moved rows, the old page's DELETE_SPLIT, the new page's
            // index row.
            EXPECT_EQ(ops, (std::vector<uint8_t>{128, 2, 11, 2, 129}));
        }
    EXPECT_NE(m.rowOps.back().op, "split") << "rows follow the split in the user's transaction";

    ASSERT_TRUE(BuildScript("altered.script", m)) << m_err;
    ASSERT_EQ(m.ddl.size(), 2u);
    EXPECT_EQ(m.ddl[1].kind, "add-column");
    EXPECT_EQ(m.ddl[1].text, "ALTER TABLE people ADD [email] VARCHAR(40)");

    ASSERT_TRUE(BuildScript("text.script", m)) << m_err;
    ASSERT_EQ(m.blobs.size(), 1u);
    EXPECT_EQ(m.blobs[0].fragments.size(), 4u) << "a root and three data fragments";

    ASSERT_TRUE(BuildScript("security.script", m)) << m_err;
    ASSERT_EQ(m.ddl.size(), 4u);
    EXPECT_EQ(m.ddl[0].kind, "create-table");
    EXPECT_EQ(m.ddl[2].text, "SP_GRANTDBACCESS 'mary', 'mary'");
    EXPECT_EQ(m.ddl[3].text, "GRANT SELECT, UPDATE ON accounts TO [mary]");
}

}  // namespace
