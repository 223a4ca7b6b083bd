// IAM chains, PFS bytes and the sysindexes page pointers of a built image,
// read back from the data file by the test's own decoding.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "ImageFixture.h"
#include "RowDecode.h"

namespace {

using namespace SqlStandin::Image;
using namespace ImageTest;

class SqlServerImageBuilderAllocationTest : public ImageFixture {
protected:
    static std::vector<uint8_t> ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::vector<uint8_t> Page(const std::vector<uint8_t>& file, uint32_t n) {
        std::vector<uint8_t> p(file.begin() + static_cast<ptrdiff_t>(n) * 8192,
                               file.begin() + static_cast<ptrdiff_t>(n + 1) * 8192);
        RestoreTornBits(p.data());
        return p;
    }
    // The pages an IAM chain names, walked as a reader walks it; stops at a
    // page seen before.
    static std::set<uint32_t> WalkIam(const std::vector<uint8_t>& file, uint32_t first, bool& cycle) {
        std::set<uint32_t> pages, seen;
        cycle = false;
        for (uint32_t n = first; n;) {
            if (!seen.insert(n).second) {
                cycle = true;
                break;
            }
            const std::vector<uint8_t> p = Page(file, n);
            EXPECT_EQ(p[1], 10) << "page " << n << " is an IAM page";
            const uint8_t* header = p.data() + Le16(&p[8190]);
            const uint8_t* bitmap = p.data() + Le16(&p[8188]);
            for (int i = 0; i < 8; ++i)
                if (Le32(header + 46 + 6 * i)) pages.insert(Le32(header + 46 + 6 * i));
            const uint32_t start = Le32(header + 40);
            const uint32_t bits = 8u * Le16(bitmap + 2) - 32;
            for (uint32_t i = 0; i < bits; ++i)
                if (bitmap[4 + i / 8] & (1u << (i % 8)))
                    for (uint32_t k = 0; k < 8; ++k) pages.insert(start + 8 * i + k);
            n = Le32(&p[16]);
        }
        return pages;
    }
};

const char* const kScript =
    "database Alloc torn=on\nvlf size=4MB count=2\n"
    "table h\ncolumn h id int\ncolumn h pad char(2000)\n"
    "table c clustered=id\ncolumn c id int\ncolumn c pad char(3000)\n"
    "begin D\ncreate D h\ncreate D c\ncommit D\n"
    "begin T\nrow insert T h count=60 id=1 pad=x\n";

TEST_F(SqlServerImageBuilderAllocationTest, IamChainsPfsAndSysindexesAgreeWithThePages) {
    std::string script = kScript;
    for (int i = 1; i <= 30; ++i) script += "row insert T c id=" + std::to_string(i) + " pad=y\n";
    script += "commit T\nbackup database full.bak\n";
    ImageManifest m;
    ASSERT_TRUE(Build(script, m)) << m_err;
    const std::vector<uint8_t> file = ReadFile(m.dataPath);
    ASSERT_EQ(file.size(), static_cast<size_t>(m.dataPages) * 8192);

    // Every table index's IAM chain names exactly its data pages, with mixed
    // pages in the header and the rest in whole extents of its own.
    size_t checked = 0;
    for (const ManifestIndexPages& x : m.indexPages) {
        std::set<uint32_t> expected;
        for (const ManifestDataPage& p : m.rowPages)
            if (p.objectId == x.objectId && p.indexId == x.indexId) expected.insert(p.page);
        bool cycle = false;
        // An extent is the index's whole: its pages not yet used belong to no other object.
        const std::set<uint32_t> walked = WalkIam(file, x.firstIam, cycle);
        for (uint32_t p : expected) EXPECT_TRUE(walked.count(p)) << "page " << p << " of object " << x.objectId;
        for (const ManifestDataPage& p : m.rowPages)
            if (walked.count(p.page)) {
                EXPECT_EQ(p.objectId, x.objectId) << "page " << p.page;
            }
        EXPECT_LT(walked.size(), expected.size() + 8);
        EXPECT_FALSE(cycle);
        EXPECT_EQ(x.first, *expected.begin());
        ++checked;
    }
    EXPECT_GE(checked, 5u) << "h, c and sysobjects, sysindexes, syscolumns";

    // sysindexes lies on page 24 and its rows carry the pointers the manifest names.
    const std::vector<uint8_t> si = Page(file, 24);
    EXPECT_EQ(si[1], 1);
    EXPECT_EQ(Le32(&si[24]), 2u);
    const PageView pv = ViewPage(si.data());
    size_t found = 0;
    for (const ManifestIndexPages& x : m.indexPages) {
        const std::vector<uint8_t> want = {static_cast<uint8_t>(x.firstIam), static_cast<uint8_t>(x.firstIam >> 8),
                                           static_cast<uint8_t>(x.firstIam >> 16), static_cast<uint8_t>(x.firstIam >> 24), 1, 0};
        for (uint16_t off : pv.slots)
            if (off && Le32(&si[off + 4]) == x.objectId &&
                std::search(si.begin() + off, si.begin() + off + 200, want.begin(), want.end()) != si.begin() + off + 200)
                ++found;
    }
    EXPECT_GE(found, 3u) << "the system tables' rows on page 24 carry their FirstIAM";

    // PFS: each page the image holds is allocated; IAM pages say so.
    const std::vector<uint8_t> pfs = Page(file, 1);
    EXPECT_EQ(pfs[1], 11);
    std::set<uint32_t> iams;
    for (const ManifestIam& i : m.iams) iams.insert(i.page);
    for (const ManifestPage& p : m.pages) {
        const uint8_t b = pfs[96 + 4 + p.page];
        EXPECT_TRUE(b & 0x40) << "page " << p.page;
        EXPECT_EQ((b & 0x10) != 0, iams.count(p.page) == 1) << "page " << p.page;
    }
    for (const ManifestPfs& f : m.pfs) EXPECT_EQ(pfs[96 + 4 + f.page], f.value) << "page " << f.page;
    bool uniform = false;
    for (const ManifestIam& i : m.iams) uniform = uniform || !i.extents.empty();
    EXPECT_TRUE(uniform) << "the heap of 60 rows passes eight pages";
}

TEST_F(SqlServerImageBuilderAllocationTest, CyclicIamChain) {
    ImageManifest m;
    ASSERT_TRUE(Build(std::string(kScript) + "commit T\ndamage iam h kind=cycle\n", m)) << m_err;
    const std::vector<uint8_t> file = ReadFile(m.dataPath);
    const ManifestTable* h = nullptr;
    for (const ManifestTable& t : m.tables)
        if (t.name == "h") h = &t;
    ASSERT_NE(h, nullptr);
    for (const ManifestIndexPages& x : m.indexPages)
        if (x.objectId == h->objectId && x.indexId == 0) {
            bool cycle = false;
            WalkIam(file, x.firstIam, cycle);
            EXPECT_TRUE(cycle);
        }
    ASSERT_FALSE(m.damages.empty());
    EXPECT_EQ(m.damages.back().kind, "cycle");
    ImageManifest bad;
    EXPECT_FALSE(Build(std::string(kScript) + "commit T\ndamage iam nosuch kind=cycle\n", bad, "bad"));
}

}  // namespace
