// The backup data set and its in-memory tables over the stand-in's full and
// differential backups: which sets are loaded, the tables found through the
// system tables' IAM chains, and damaged backups refused with texts that
// name what is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CvException.h"
#include "DataSetImage.h"
#include "log/MtfFormat.h"
#include "log/PageFormat.h"
#include "rows/datarow.h"
#include "scripts/dataset.h"
#include "scripts/inmemtable.h"
#include "rows/page.h"
#include "log/vlogmtf.h"

namespace {

using SorbexTesting::DataSetImageTest;

constexpr char kNoFull[] =
    "There are no available full database backup sets. At least one full database backup must be provided as input.";

const std::string kHead =
    "database T\nvlf size=1MB\n"
    "table a\ncolumn a id int\ncolumn a name varchar(20) null\n"
    "table k clustered=id\ncolumn k id int\ncolumn k v char(4)\n";

// Two full backups, a differential between them whose page of a is older
// than the second full backup's, and a newer differential.
const std::string kTwoFullsAndDiffs =
    kHead +
    "time 2026-01-01T10:00:00\n"
    "begin A\nrow insert A a as=r1 id=1 name=one\nrow insert A a as=r2 id=2 name=two\n"
    "row insert A k as=k1 id=7 v=sevn\ncommit A\n"
    "backup database full1.bak time=2026-01-01T10:00:00\n"
    "begin B\nrow update B a r2 name=old\ncommit B\n"
    "backup diff olddiff.bak time=2026-01-01T12:00:00\n"
    "begin C\nrow update C a r2 name=newer\nrow insert C a as=r3 id=3 name=three\ncommit C\n"
    "backup database full2.bak time=2026-01-02T10:00:00\n"
    "begin D\nrow update D a r1 name=uno\ncommit D\n"
    "backup diff diff.bak time=2026-01-03T10:00:00\n"
    "begin E\nrow insert E a as=r4 id=4 name=four\ncommit E\n"
    "backup log tail.trn time=2026-01-03T11:00:00\n";

class DataSetTest : public DataSetImageTest {
protected:
    // "id=name" of every row of the table's data pages.
    std::vector<std::string> Rows(CCorvInMemTable& table) {
        std::vector<std::string> out;
        PageId id{};
        BYTE* page = nullptr;
        int end = 0;
        CDataRow row(table.GetColumnDesc());
        EXPECT_EQ(row.Reset(), 1);
        for (table.GetFirstPage(&id, &page, &end); !end; table.GetNextPage(&id, &page, &end)) {
            if (page[Page::kTypeOffset] != Page::kPageTypeData) continue;
            const uint16_t slots = ByteIo::GetU16(page + Page::kSlotCountOffset);
            for (uint16_t s = 0; s < slots; ++s) {
                const BYTE* r = nullptr;
                GetRowFromPage(page, s, &r);
                if (r == nullptr || GetRowType(r) != Row::kPrimary) continue;
                const uint32_t length = GetRowLength(r, static_cast<uint32_t>(page + Page::kSize - r));
                if (length == 0 || !row.SetRow(r, length)) continue;
                std::string text;
                for (uint32_t c = 0; c < table.GetColumnDesc()->GetColCnt(); ++c) {
                    const char16_t* name = nullptr;
                    const char* value = nullptr;
                    uint8_t type = 0;
                    int cend = 0, isNull = 0;
                    row.GetColumnValue(&name, &value, &type, &cend, static_cast<int32_t>(c), 0, 0, &isNull);
                    if (c) text += '=';
                    text += value ? value : "?";
                }
                out.push_back(text);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string ThrownBy(const std::vector<std::string>& files, const char* table = nullptr) {
        std::vector<const char*> names;
        for (const std::string& f : files) names.push_back(f.c_str());
        try {
            CCorvSQLDataSet set("T", names.data(), static_cast<uint32_t>(names.size()));
            if (table) {
                CCorvInMemTable t(table, &set, m_columns.get());
                Rows(t);
            }
        } catch (const CvAppException& e) {
            return e.GetMessage();
        }
        return "";
    }
};

TEST_F(DataSetTest, NewestFullBackupAndTheLaterDifferentialsAreLoaded) {
    ASSERT_TRUE(Build(kTwoFullsAndDiffs)) << m_err;
    MakeSystemColumnCache();
    // Any order of the input: the sets are ordered by their dates.
    const std::vector<std::string> files = {Path("diff.bak"), Path("full2.bak"), Path("olddiff.bak"),
                                            Path("full1.bak"), Path("tail.trn")};
    std::vector<const char*> names;
    for (const std::string& f : files) names.push_back(f.c_str());
    CCorvSQLDataSet set("T", names.data(), static_cast<uint32_t>(names.size()));
    EXPECT_GT(set.GetPageCount(), 0u);

    CCorvInMemTable a("a", &set, m_columns.get());
    ASSERT_NE(a.GetColumnDesc(), nullptr);
    EXPECT_EQ(a.GetObjectId(), m_manifest.tables[0].objectId);
    EXPECT_EQ(a.GetColumnDesc()->GetColCnt(), 2u);
    // The row of the newer differential, the second full backup's rows, not
    // the older differential's value nor the row after the last backup.
    EXPECT_EQ(Rows(a), (std::vector<std::string>{"1=uno", "2=newer", "3=three"}));

    CCorvInMemTable k("K", &set, m_columns.get());
    ASSERT_NE(k.GetColumnDesc(), nullptr) << "names match without regard to case; a clustered table by indid 1";
    EXPECT_EQ(Rows(k), (std::vector<std::string>{"7=sevn"}));

    CCorvInMemTable none("nosuchtable", &set, m_columns.get());
    EXPECT_EQ(none.GetObjectId(), 0u);
    EXPECT_EQ(none.GetColumnDesc(), nullptr);
    EXPECT_EQ(none.GetPageCount(), 0u);
}

TEST_F(DataSetTest, OneFullBackupAlone) {
    ASSERT_TRUE(Build(kTwoFullsAndDiffs)) << m_err;
    MakeSystemColumnCache();
    const std::string full1 = Path("full1.bak");
    const char* names[] = {full1.c_str()};
    CCorvSQLDataSet set("T", names, 1);
    CCorvInMemTable a("a", &set, m_columns.get());
    EXPECT_EQ(Rows(a), (std::vector<std::string>{"1=one", "2=two"}));
}

TEST_F(DataSetTest, RefusedInputs) {
    ASSERT_TRUE(Build(kTwoFullsAndDiffs + "table wide\n" + [] {
        std::string s;
        for (int i = 1; i <= 31; ++i) s += "column wide c" + std::to_string(i) + " int null\n";
        return s + "begin W\nrow insert W wide c1=1\ncommit W\nbackup database wide.bak time=2026-01-04T10:00:00\n";
    }())) << m_err;
    MakeSystemColumnCache();
    EXPECT_EQ(ThrownBy({Path("tail.trn")}), kNoFull) << "log backups alone";
    EXPECT_EQ(ThrownBy({Path("diff.bak")}), kNoFull) << "a differential alone";
    EXPECT_EQ(ThrownBy({}), kNoFull);
    // A table of more than 30 columns is read (SQL Server allows 1,024).
    EXPECT_EQ(ThrownBy({Path("wide.bak")}, "wide"), "");
    const std::string missing = ThrownBy({Path("absent.bak")});
    EXPECT_NE(missing.find("absent.bak"), std::string::npos) << missing;
    std::vector<const char*> nullName = {nullptr};
    try {
        CCorvSQLDataSet set("T", nullName.data(), 1);
        ADD_FAILURE() << "a null name is refused";
    } catch (const CvAppException& e) {
        EXPECT_STREQ(e.GetMessage(), "CCorvSQLDataSet::BuildFileList(), invalid input");
    }
    // Another database's backup.
    std::vector<const char*> names = {m_manifest.backups[0].path.c_str()};
    try {
        CCorvSQLDataSet set("Other", names.data(), 1);
        ADD_FAILURE() << "another database's backup is refused";
    } catch (const CvAppException& e) {
        EXPECT_NE(std::string(e.GetMessage()).find("holds no backup set of database Other"), std::string::npos)
            << e.GetMessage();
    }
}

// Damaged copies of a full backup: each refused with a text that says what
// is wrong and where, never read past (the suite runs under ASan).
TEST_F(DataSetTest, DamagedBackupsAreRefused) {
    ASSERT_TRUE(Build(kHead +
                      "begin A\nrow insert A a as=r1 id=1 name=one\nrow insert A k id=7 v=x\ncommit A\n"
                      "backup database full.bak time=2026-01-01T10:00:00\n"))
        << m_err;
    MakeSystemColumnCache();
    const std::vector<uint8_t> good = ReadBytes(Path("full.bak"));
    const auto& data = m_manifest.backups.at(0).mtf.sets.at(0).data.at(0);
    const size_t scin = [&] {
        for (size_t i = 0; i + 4 <= good.size(); ++i)
            if (std::memcmp(&good[i], "SCIN", 4) == 0) return i;
        return good.size();
    }();
    ASSERT_LT(scin, good.size());
    // The page of table a in the stream.
    const uint32_t pageA = m_manifest.rowOps.at(0).after.page;
    size_t pageAt = 0;
    for (size_t at = data.payloadPosition; at + Page::kSize <= data.payloadPosition + data.payloadLength;
         at += Page::kSize)
        if (good[at] != 0 && ByteIo::GetU32(&good[at + Page::kPageNumberOffset]) == pageA) pageAt = at;
    ASSERT_NE(pageAt, 0u);

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* table;
        std::string expected;  // a part of the text
    };
    const std::vector<Case> cases = {
        {"first set without SCIN", [&](std::vector<uint8_t>& b) { std::memcpy(&b[scin], "XXXX", 4); }, nullptr,
         "has no \"SCIN\" configuration record"},
        {"stream not whole pages",
         [&](std::vector<uint8_t>& b) {
             const size_t header = data.streamPosition;
             ASSERT_EQ(std::memcmp(&b[header], "MQDA", 4), 0);
             // 100 bytes more at the stream's end; the headers after it move on.
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(data.payloadPosition + data.payloadLength), 100, 0);
             ByteIo::PutU64(&b[header + Mtf::kStreamLengthOffset],
                            ByteIo::GetU64(&b[header + Mtf::kStreamLengthOffset]) + 100);
             ByteIo::PutU16(&b[header + Mtf::kStreamChecksumOffset],
                            CVlogMtf::MtfChecksum(&b[header], Mtf::kStreamHeaderSize));
         },
         nullptr, "not whole pages of 8192 bytes"},
        {"torn page",
         [&](std::vector<uint8_t>& b) {
             // Torn bits on with pattern 1, and the second sector ends
             // with pattern 2: it was written after the others.
             ByteIo::PutU16(&b[pageAt + Page::kFlagsOffset],
                            ByteIo::GetU16(&b[pageAt + Page::kFlagsOffset]) | Page::kFlagTornBitsValid);
             ByteIo::PutU32(&b[pageAt + Page::kTornBitsOffset], 1);
             for (uint32_t k = 1; k < Page::kSectors; ++k) {
                 uint8_t& last = b[pageAt + Page::kSectorSize * (k + 1) - 1];
                 last = static_cast<uint8_t>((last & ~3u) | (k == 1 ? 2u : 1u));
             }
         },
         "a", "CCorvSQLDataSet::ReadPage(), Unexpected torn page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        const std::string path = Path(std::string("damaged-") + c.name + ".bak");
        WriteBytes(path, bytes);
        const std::string text = ThrownBy({path}, c.table);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        if (std::string(c.name) != "torn page") {
            EXPECT_NE(text.find(path), std::string::npos) << "names the file";
        }
    }
}

TEST_F(DataSetTest, CyclicIamChainEndsWithAnError) {
    std::string script = kHead + "begin A\n";
    // Enough rows for pages beyond the mixed extents, so the chain has
    // pages of its own extents too.
    for (int i = 1; i <= 400; ++i)
        script += "row insert A a id=" + std::to_string(i) + " name=" + std::string(18, 'x') + "\n";
    script += "commit A\ndamage iam a kind=cycle\nbackup database full.bak time=2026-01-01T10:00:00\n";
    ASSERT_TRUE(Build(script)) << m_err;
    MakeSystemColumnCache();
    const std::string text = ThrownBy({Path("full.bak")}, "a");
    EXPECT_NE(text.find("BuildTable(), the IAM chain returns to page"), std::string::npos) << text;
}

// Pages the source invents: BuildTable reads only what the header and the
// bitmap rows hold, whatever their lengths say.
TEST_F(DataSetTest, IamRowsThatPassTheirPageAreRefused) {
    struct Source : CCorvPageSource {
        std::vector<uint8_t> page = std::vector<uint8_t>(Page::kSize, 0);
        void ReadPage(const PageId&, BYTE* buffer, int* found) override {
            std::memcpy(buffer, page.data(), Page::kSize);
            *found = 1;
        }
    } source;
    // Two slots: a header row of 10 bytes at the page's end and a bitmap
    // row whose fixed end claims 8000 bytes.
    ByteIo::PutU16(&source.page[Page::kSlotCountOffset], 2);
    const uint16_t headerAt = 96, bitmapAt = 8100;
    source.page[headerAt] = 0x00;
    ByteIo::PutU16(&source.page[headerAt + 2], 94);
    source.page[bitmapAt] = 0x00;
    ByteIo::PutU16(&source.page[bitmapAt + 2], 8000);
    ByteIo::PutU16(&source.page[Page::kSlotArrayEnd], headerAt);
    ByteIo::PutU16(&source.page[Page::kSlotArrayEnd - 2], bitmapAt);
    CCorvInMemTable::PageMap map;
    std::vector<BYTE> buffer(Page::kSize);
    try {
        CCorvInMemTable::BuildTable(PageId{5, 1}, map, source, buffer.data());
        ADD_FAILURE() << "the damaged IAM page is refused";
    } catch (const CvAppException& e) {
        EXPECT_EQ(std::string(e.GetMessage()).rfind("BuildTable(), IAM", 0), 0u) << e.GetMessage();
    }
}

}  // namespace
