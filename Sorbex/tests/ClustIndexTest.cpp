// The clustered index search over a three-level index: the data pages of a
// clustered table written by the image builder, and above them two levels
// of non-leaf index pages made here (the builder writes no non-leaf
// levels). Every row, ghosts and equal keys included, is found at its
// place; keys outside the table are not found; damaged child pointers end
// the search.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "ImageBuilder.h"
#include "ManifestDesc.h"
#include "MemoryFileProxy.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "history/clustindex.h"
#include "rows/datarow.h"
#include "rows/page.h"

namespace {

namespace fs = std::filesystem;
namespace Image = SqlStandin::Image;

constexpr uint16_t kFile = 1;
// Script writes 500 and the alias r700 out as text, so these two constants and the script must
// change together.
constexpr int32_t kDuplicateKey = 500;
constexpr int32_t kGhostKey = 700;

// Keys 10, 20, ..., 1200, then two more rows of key 500 (uniqueifiers 1
// and 2), and the row of key 700 deleted: a ghost on its page.
std::string Script() {
    std::string s =
        "database Clust\ndatafile pages=128\nvlf size=1MB count=2\n"
        "table orders clustered=k unique=0\ncolumn orders k int\ncolumn orders v varchar(200)\nbegin T1\n";
    // The filler makes each of the 120 main rows about 200 bytes long, which spreads the table
    // over several data pages. Build gives up with fewer than four, so shortening it can break the
    // whole suite.
    const std::string filler(190, 'x');
    for (int k = 10; k <= 1200; k += 10)
        s += "row insert T1 orders as=r" + std::to_string(k) + " k=" + std::to_string(k) + " v=" + filler + "\n";
    // The two extra rows come after the main ones and have a short v. They share key 500 with row
    // r500, so three rows differ only by uniqueifier.
    s += "row insert T1 orders as=d1 k=500 v=y\nrow insert T1 orders as=d2 k=500 v=z\ncommit T1\n";
    s += "begin T2\nrow delete T2 orders r700\ncommit T2\n";
    return s;
}

// A data row's key column (the first fixed column) and its uniqueifier
// (the first variable column; none stored is 0), read from the layout.
int32_t RowKey(const uint8_t* row) { return static_cast<int32_t>(ByteIo::GetU32(row + Row::kFixedDataOffset)); }

// Walks the row layout: fixed part, column count, optional null bitmap, variable column count, end
// offsets, then the variable data. With fixedEnd 8, 3 columns and a bitmap, the count is at 8 + 2
// + 1 = 11. Two variable columns then put the data at 11 + 2 + 4 = 17. A first end offset of 21
// means a 4-byte uniqueifier, while 17 means an empty column and gives 0.
int32_t RowUniqueifier(const uint8_t* row) {
    if ((row[0] & Row::kHasVarColumns) == 0) return 0;
    const uint32_t fixedEnd = ByteIo::GetU16(row + Row::kFixedEndOffset);
    const uint32_t columns = ByteIo::GetU16(row + fixedEnd);
    uint32_t at = fixedEnd + 2 + ((row[0] & Row::kHasNullBitmap) ? (columns + 7) / 8 : 0);
    const uint32_t count = ByteIo::GetU16(row + at);
    const uint32_t start = at + 2 + 2 * count;
    // The top bit of an end offset is a flag and not part of the position, so it is masked off
    // before the comparison.
    const uint32_t end = ByteIo::GetU16(row + at + 2) & 0x7FFF;
    return count != 0 && end == start + 4 ? static_cast<int32_t>(ByteIo::GetU32(row + start)) : 0;
}

// One row of a non-leaf page: the status of an index record, the key, the
// child page and file, and a nonzero uniqueifier as the one variable column.
std::vector<uint8_t> NonLeafRow(int32_t key, int32_t uniqueifier, uint32_t childPage, uint16_t childFile) {
    // Eleven bytes are the fixed part: 1 for the status, 4 for the key, 4 for the child page and 2
    // for the child file. SetChild and the fixed length written by IndexPage depend on this
    // layout.
    std::vector<uint8_t> row(11, 0);
    // The record type sits above bit 0 of the status byte, hence the shift. The flag for variable
    // columns is or-ed in later without disturbing it.
    row[0] = Row::kIndex << 1;
    ByteIo::PutU32(&row[1], static_cast<uint32_t>(key));
    ByteIo::PutU32(&row[5], childPage);
    ByteIo::PutU16(&row[9], childFile);
    if (uniqueifier != 0) {
        row[0] |= Row::kHasVarColumns;
        // The variable part adds 8 bytes: a count of 1 at 11, one end offset at 13 and the value
        // at 15. The end offset is 19, the row's full length. There is no column count or null
        // bitmap, unlike in the data rows RowUniqueifier reads.
        row.resize(19);
        ByteIo::PutU16(&row[11], 1);
        ByteIo::PutU16(&row[13], 19);
        ByteIo::PutU32(&row[15], static_cast<uint32_t>(uniqueifier));
    }
    return row;
}

// What a non-leaf row says about the page below it: the lowest key and uniqueifier there, and its
// page number. The file is kFile throughout.
struct Entry {
    int32_t key;
    int32_t uniqueifier;
    uint32_t child;
};

// A non-leaf index page of the object at the given level.
std::vector<uint8_t> IndexPage(uint32_t objectId, uint8_t level, const std::vector<Entry>& entries) {
    std::vector<uint8_t> page(Page::kSize, 0);
    page[0] = 1;
    page[Page::kTypeOffset] = Page::kPageTypeIndex;
    page[3] = level;
    // Must equal the length of a NonLeafRow without a uniqueifier, since that is the fixed part of
    // each row on the page.
    ByteIo::PutU16(&page[Page::kFixedLengthOffset], 11);
    ByteIo::PutU16(&page[Page::kSlotCountOffset], static_cast<uint16_t>(entries.size()));
    ByteIo::PutU32(&page[Page::kObjectIdOffset], objectId);
    // Rows are packed upward from the end of the 96-byte page header while the slot array grows
    // downward from the page's end, slot i lying 2 * i bytes below slot 0. Entries must come in
    // key order, because slot order is entry order, and be few enough that the two areas do not
    // meet.
    uint32_t at = 96;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::vector<uint8_t> row = NonLeafRow(entries[i].key, entries[i].uniqueifier, entries[i].child, kFile);
        std::copy(row.begin(), row.end(), page.begin() + at);
        ByteIo::PutU16(&page[Page::kSlotArrayEnd - 2 * i], static_cast<uint16_t>(at));
        at += static_cast<uint32_t>(row.size());
    }
    ByteIo::PutU16(&page[Page::kFreeDataOffset], static_cast<uint16_t>(at));
    return page;
}

// Where a row really lies, recorded by walking the pages slot by slot without the index. The tests
// hold the answers of FindRow against it.
struct PlacedRow {
    int32_t key;
    int32_t uniqueifier;
    uint32_t page;
    uint16_t slot;
    uint8_t type;
};

// The image is built once for the suite and then only read. Each test works on its own copy in
// m_proxy, so a test that damages pages does not affect the next one.
class ClustIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_fixture = new Fixture;
        s_fixture->Build();
    }
    static void TearDownTestSuite() {
        delete s_fixture;
        s_fixture = nullptr;
    }

    void SetUp() override {
        // Build reports trouble through error instead of asserting, so the check is made here. A
        // fatal failure in SetUp keeps the test body from running on a half-built fixture.
        ASSERT_TRUE(s_fixture->error.empty()) << s_fixture->error;
        m_proxy.dataFiles[kFile] = s_fixture->data;
        SbxSetLastErrorMsg("");
    }

    struct Fixture {
        std::string error;
        fs::path dir;
        Image::ImageManifest manifest;
        std::unique_ptr<SorbexTesting::DescribedTable> table;
        uint32_t objectId = 0;
        std::vector<uint8_t> data;                 // the data file with the index pages behind it
        std::vector<uint32_t> leaves;              // data pages in key order
        std::vector<uint32_t> middle;              // the two level-1 pages
        uint32_t root = 0;
        std::vector<PlacedRow> rows;
        std::vector<uint8_t> templateRow;          // a data row to make sought keys from

        ~Fixture() {
            // The error_code overload reports a failed removal without throwing, which matters
            // inside a destructor.
            std::error_code ec;
            fs::remove_all(dir, ec);
        }

        void Build() {
            // The process id keeps test processes running at the same time out of each other's
            // directories. Leftovers under the same name are removed before building.
            dir = fs::temp_directory_path() / ("sbx-clustindex-" + std::to_string(::getpid()));
            fs::remove_all(dir);
            fs::create_directories(dir);
            Image::BuildOptions options;
            options.outputDir = dir.string();
            if (!Image::BuildImage(Script(), options, manifest, error)) return;
            for (const auto& t : manifest.tables)
                if (t.name == "orders") {
                    objectId = t.objectId;
                    table = SorbexTesting::DescribeManifestTable(t);
                }
            if (!table) {
                error = "no descriptor of orders";
                return;
            }
            std::ifstream in(manifest.dataPath, std::ios::binary);
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // The pages as the log server hands them out: torn bits restored.
            for (size_t at = 0; at + Page::kSize <= data.size(); at += Page::kSize) CheckTornPage(&data[at]);
            // The leaf level: the table's data pages along their chain.
            uint32_t next = 0;
            // The head of the chain is the table's page of type 1 with no previous page. If there
            // is none, next stays 0, no leaves are collected and the check for four pages reports
            // it.
            for (const auto& p : manifest.rowPages)
                if (p.objectId == objectId && p.type == 1 && p.prevPage == 0) next = p.page;
            while (next != 0) {
                leaves.push_back(next);
                // A next page of 0 ends the walk, and so does a page the manifest does not list,
                // because following then keeps its 0.
                uint32_t following = 0;
                for (const auto& p : manifest.rowPages)
                    if (p.objectId == objectId && p.page == next) following = p.nextPage;
                next = following;
            }
            // Four leaves give each level-1 page at least two rows, so the descent has a choice to
            // make on every index page.
            if (leaves.size() < 4) {
                error = "the table has " + std::to_string(leaves.size()) + " data pages, fewer than four";
                return;
            }
            // One entry per leaf, taken from its slot 0. The uniqueifier is kept as well, because
            // a leaf may begin in the middle of the rows with key 500.
            std::vector<Entry> firsts;
            for (uint32_t leaf : leaves) {
                const uint8_t* page = &data[static_cast<size_t>(leaf) * Page::kSize];
                const int16_t slots = static_cast<int16_t>(ByteIo::GetU16(page + Page::kSlotCountOffset));
                for (int s = 0; s < slots; ++s) {
                    const BYTE* row = nullptr;
                    GetRowFromPage(page, static_cast<uint16_t>(s), &row);
                    // A slot without a row is skipped, but s still counts it, so the recorded slot
                    // numbers remain those of the page.
                    if (!row) continue;
                    // Ghosts are recorded too, with their type, since the search is expected to
                    // return them.
                    rows.push_back({RowKey(row), RowUniqueifier(row), leaf, static_cast<uint16_t>(s), GetRowType(row)});
                    // The first live row serves as the template. Its length is bounded by the
                    // bytes left on the page after the row's start.
                    if (templateRow.empty() && GetRowType(row) == Row::kPrimary)
                        templateRow.assign(row, row + GetRowLength(row, Page::kSize - (row - page)));
                }
                const BYTE* first = nullptr;
                GetRowFromPage(page, 0, &first);
                firsts.push_back({RowKey(first), RowUniqueifier(first), leaf});
            }
            // Level 1: two pages over halves of the leaves; level 2: the root.
            const uint32_t base = static_cast<uint32_t>(data.size() / Page::kSize);
            // An odd leaf count puts the extra leaf on the right: 5 leaves split into 2 and 3.
            // DamagedChildPointersEndTheSearch repeats this arithmetic to find the last slot.
            const size_t half = firsts.size() / 2;
            const std::vector<Entry> left(firsts.begin(), firsts.begin() + half);
            const std::vector<Entry> right(firsts.begin() + half, firsts.end());
            middle = {base, base + 1};
            root = base + 2;
            Append(IndexPage(objectId, 1, left));
            Append(IndexPage(objectId, 1, right));
            Append(IndexPage(objectId, 2, {{left[0].key, left[0].uniqueifier, middle[0]},
                                           {right[0].key, right[0].uniqueifier, middle[1]}}));
        }
        void Append(const std::vector<uint8_t>& page) { data.insert(data.end(), page.begin(), page.end()); }
    };

    // A sought key: a data row of the table with its key column set.
    struct Sought {
        // SetRow gets a raw pointer into this buffer, so the buffer is filled first and must not
        // be resized while decoder is in use. Only the key column is changed; the uniqueifier goes
        // to FindRow as a separate argument.
        std::vector<uint8_t> row;
        CDataRow decoder;
        Sought(const Fixture& f, int32_t key) : row(f.templateRow), decoder(f.table->desc.get()) {
            ByteIo::PutU32(&row[Row::kFixedDataOffset], static_cast<uint32_t>(key));
            EXPECT_EQ(1, decoder.SetRow(row.data(), static_cast<uint32_t>(row.size())));
        }
    };

    // The outputs start at zero, so the checks for a key that is not found hold whether FindRow
    // clears them or leaves them alone.
    struct Result {
        int rc = 0;
        int found = 0;
        PageId page{};
        uint16_t slot = 0;
        std::vector<std::string> reads;
    };

    // Runs one search with a fresh CClustIndex. rootPage need not be the fixture's root: tests
    // also pass a data page or the start of a damaged chain.
    Result Find(int32_t key, int32_t uniqueifier, uint32_t rootPage) {
        Result r;
        CClustIndex index(&m_proxy);
        EXPECT_EQ(1, index.Initialize(s_fixture->table->desc.get()));
        Sought sought(*s_fixture, key);
        // Cleared just before the search, so reads holds the page requests of FindRow alone, in
        // order.
        m_proxy.calls.clear();
        r.rc = index.FindRow(PageId{rootPage, kFile}, s_fixture->objectId, &sought.decoder, uniqueifier, &r.page,
                             &r.slot, &r.found);
        r.reads = m_proxy.calls;
        return r;
    }

    // The text the proxy records for one page request: file, page, then object id. Tests compare
    // whole descents against it.
    std::string Read(uint32_t page) const {
        return "page " + std::to_string(kFile) + " " + std::to_string(page) + " " + std::to_string(s_fixture->objectId);
    }

    // Points the child of a row of an index page elsewhere.
    void SetChild(uint32_t page, uint16_t slot, uint32_t child) {
        // Writes to the proxy's copy, never to the shared fixture. The page must hold rows made by
        // NonLeafRow, where the child page follows the status byte and the 4-byte key, at offset
        // 5.
        uint8_t* p = m_proxy.dataFiles[kFile].data() + static_cast<size_t>(page) * Page::kSize;
        const uint16_t offset = ByteIo::GetU16(p + Page::kSlotArrayEnd - 2 * slot);
        ByteIo::PutU32(p + offset + 5, child);
    }

    static Fixture* s_fixture;
    SorbexTesting::MemoryFileProxy m_proxy;
};

ClustIndexTest::Fixture* ClustIndexTest::s_fixture = nullptr;

TEST_F(ClustIndexTest, EveryRowIsFoundAtItsPlace) {
    const Fixture& f = *s_fixture;
    // 120 keys from 10 to 1200 plus the two extra rows of key 500. The deleted row still counts,
    // as its ghost keeps its slot.
    ASSERT_EQ(122u, f.rows.size());
    for (const PlacedRow& row : f.rows) {
        SCOPED_TRACE("key " + std::to_string(row.key) + " uniqueifier " + std::to_string(row.uniqueifier));
        const Result r = Find(row.key, row.uniqueifier, f.root);
        ASSERT_EQ(1, r.rc);
        EXPECT_EQ(1, r.found);
        EXPECT_EQ(row.page, r.page.page);
        EXPECT_EQ(kFile, r.page.file);
        EXPECT_EQ(row.slot, r.slot);
        // Root, one level-1 page, one data page.
        EXPECT_EQ(3u, r.reads.size());
    }
}

TEST_F(ClustIndexTest, EqualKeysAreToldApartByTheirUniqueifiers) {
    const Fixture& f = *s_fixture;
    std::vector<const PlacedRow*> equal;
    for (const PlacedRow& row : f.rows)
        if (row.key == kDuplicateKey) equal.push_back(&row);
    ASSERT_EQ(3u, equal.size());
    // The row at the returned place is looked up among the three equal ones and must carry the
    // uniqueifier that was asked for. Finding just some row of key 500 is not enough.
    for (int32_t u = 0; u < 3; ++u) {
        SCOPED_TRACE(u);
        const Result r = Find(kDuplicateKey, u, f.root);
        ASSERT_EQ(1, r.found);
        const PlacedRow* at = nullptr;
        for (const PlacedRow* row : equal)
            if (row->page == r.page.page && row->slot == r.slot) at = row;
        ASSERT_NE(nullptr, at);
        EXPECT_EQ(u, at->uniqueifier);
    }
    // Uniqueifiers 0 to 2 exist, so 3 is the first one missing: an equal key alone must not count
    // as a match.
    const Result none = Find(kDuplicateKey, 3, f.root);
    EXPECT_EQ(0, none.rc);
    EXPECT_EQ(0, none.found);
}

TEST_F(ClustIndexTest, AGhostRowIsFoundLikeALiveOne) {
    const Fixture& f = *s_fixture;
    const PlacedRow* ghost = nullptr;
    for (const PlacedRow& row : f.rows)
        if (row.key == kGhostKey) ghost = &row;
    ASSERT_NE(nullptr, ghost);
    EXPECT_EQ(Row::kGhostData, ghost->type);
    const Result r = Find(kGhostKey, 0, f.root);
    ASSERT_EQ(1, r.found);
    EXPECT_EQ(ghost->page, r.page.page);
    EXPECT_EQ(ghost->slot, r.slot);
}

TEST_F(ClustIndexTest, KeysOutsideTheTableAreNotFound) {
    const Fixture& f = *s_fixture;
    // Each case names the exact descent, because a missing key must still be looked for on the one
    // leaf where it would lie. Key 15 falls between 10 and 20 on the first leaf, and 100000
    // follows the last slot of both index levels.
    struct Case {
        const char* name;
        int32_t key;
        uint32_t middle, leaf;  // the pages the descent reads below the root
    } cases[] = {
        // Below every key: down through slot 0 on each level.
        {"BelowEveryKey", -5, f.middle[0], f.leaves.front()},
        {"BetweenTwoKeys", 15, f.middle[0], f.leaves.front()},
        {"AboveEveryKey", 100000, f.middle[1], f.leaves.back()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Find(c.key, 0, f.root);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(0, r.found);
        EXPECT_EQ(0u, r.page.page);
        EXPECT_EQ(0u, r.slot);
        // The extra parentheses are needed: the preprocessor does not group by braces, so the
        // commas in the list would otherwise split the macro's arguments.
        EXPECT_EQ((std::vector<std::string>{Read(f.root), Read(c.middle), Read(c.leaf)}), r.reads);
    }
}

TEST_F(ClustIndexTest, ARootThatIsADataPageIsSearchedDirectly) {
    const Fixture& f = *s_fixture;
    // Row 61 of 122, which is key 600. Its own page is passed as the root, so the search must
    // finish after that single read.
    const PlacedRow& row = f.rows[f.rows.size() / 2];
    const Result r = Find(row.key, row.uniqueifier, row.page);
    ASSERT_EQ(1, r.found);
    EXPECT_EQ(row.slot, r.slot);
    EXPECT_EQ(std::vector<std::string>{Read(row.page)}, r.reads);
}

// Lower-case hex without a prefix, as page numbers appear in the expected error messages: 130
// becomes 82.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

TEST_F(ClustIndexTest, DamagedChildPointersEndTheSearch) {
    const Fixture& f = *s_fixture;
    // The largest key follows the last slot on each level. The damage to the existing index is
    // done to those slots, so this search is sure to meet it.
    const int32_t lastKey = f.rows.back().key;
    const std::string object = std::to_string(f.objectId);
    // Page 0 is at the start of the file, so this reads the owner from its header. It stands in as
    // the foreign child, which works only if its owner differs from the table.
    const uint32_t otherOwner = ByteIo::GetU32(&f.data[Page::kObjectIdOffset]);
    ASSERT_NE(f.objectId, otherOwner);
    // A chain of index pages behind the image, each pointing to the next,
    // one level deeper than any descent may go.
    const uint32_t chainStart = static_cast<uint32_t>(f.data.size() / Page::kSize);
    enum class Damage { BackToRoot, RootToItself, OtherObject, TooDeep };
    struct Case {
        const char* name;
        Damage damage;
        std::string error;
        // A child that leads back to the root is recognised by its number and not read again,
        // giving 2 reads through a level-1 page and 1 from the root itself. A foreign page must be
        // read before its owner is known, so it counts: root plus page 0 is 2.
        size_t reads;
    } cases[] = {
        {"ChildLeadsBackToTheRoot", Damage::BackToRoot,
         "CClustIndex::FindRow(), the clustered index of object " + object + " leads back to page 1:" + Hex(f.root) +
             ": the index is damaged",
         2},
        {"RootPointsAtItself", Damage::RootToItself,
         "CClustIndex::FindRow(), the clustered index of object " + object + " leads back to page 1:" + Hex(f.root) +
             ": the index is damaged",
         1},
        {"ChildOfAnotherObject", Damage::OtherObject,
         "CClustIndex::FindRow(), page 1:0 of the clustered index of object " + object + " belongs to object " +
             std::to_string(otherOwner) + ": the index is damaged",
         2},
        {"DeeperThanAnyIndex", Damage::TooDeep,
         "CClustIndex::FindRow(), the clustered index of object " + object +
             " is deeper than 32 levels: the index is damaged",
         CClustIndex::kMaxLevels + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case removes the previous damage. It also restores the file
        // length, on which the page numbers from chainStart depend.
        m_proxy.dataFiles[kFile] = f.data;
        uint32_t root = f.root;
        switch (c.damage) {
        // The slot is the right half's size less one: with 5 leaves, 5 - 2 - 1 = 2.
        case Damage::BackToRoot:
            // The last row of the second level-1 page, where the last key lies.
            SetChild(f.middle[1], static_cast<uint16_t>(f.leaves.size() - f.leaves.size() / 2 - 1), f.root);
            break;
        case Damage::RootToItself: SetChild(f.root, 1, f.root); break;
        case Damage::OtherObject: SetChild(f.root, 1, 0); break;
        case Damage::TooDeep: {
            auto& file = m_proxy.dataFiles[kFile];
            // Appends kMaxLevels + 2 pages, one more than the search is expected to read, so the
            // depth limit ends it and not the end of the chain. The last page's child lies past
            // the file and is not reached. Each page has a single row of key 0, which any larger
            // key follows.
            for (uint32_t i = 0; i <= CClustIndex::kMaxLevels + 1; ++i) {
                const std::vector<uint8_t> page = IndexPage(f.objectId, 1, {{0, 0, chainStart + i + 1}});
                file.insert(file.end(), page.begin(), page.end());
            }
            root = chainStart;
            break;
        }
        }
        const Result r = Find(lastKey, 0, root);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(0, r.found);
        EXPECT_EQ(0u, r.page.page);
        EXPECT_EQ(c.error, SbxGetLastErrorMsg());
        EXPECT_EQ(c.reads, r.reads.size());
    }
}

}  // namespace
