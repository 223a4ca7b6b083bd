// Salvage of a table's rows as INSERT statements from the stand-in's full
// and differential backups: the statements of the newest pages, the
// identity columns' values with identity_insert around them, an unknown
// table's script of the byte-order mark alone, quoted names, text values
// read from the backups' text pages (through the server's BLOB work table
// into writetext and updatetext batches) with a bound on their links, and
// the rows of a released page whose status bytes were cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CodePage.h"
#include "DataSetImage.h"
#include "CvException.h"
#include "log/PageFormat.h"
#include "SalvageServed.h"
#include "log/SorbexFrame.h"
#include "rows/TextFormat.h"
#include "rows/blob.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "scripts/dataset.h"
#include "scripts/inmemtable.h"
#include "Sorbex.h"
#include "scripts/salvage.h"

namespace {

using SorbexTesting::DataSetImageTest;
using SorbexTesting::LongText;
using SorbexTesting::RunScriptBatches;
using SorbexTesting::ScriptLines;
using SorbexTesting::ServedDatabase;

// Makes the first link of a value's large root in a backup's bytes lead back
// to the root itself; empty, or what stands in the way.
std::string LeadFirstLinkBackToRoot(std::vector<uint8_t>& bytes, const SqlStandin::Image::ManifestBackup& backup,
                                    const SqlStandin::Image::ManifestBlob& value) {
    if (value.fragments.empty() || value.fragments[0].kind != TextTree::kLargeRoot) return "the value has no large root";
    const auto& data = backup.mtf.sets.at(0).data.at(0);
    size_t at = 0;
    for (size_t p = data.payloadPosition; p + Page::kSize <= data.payloadPosition + data.payloadLength; p += Page::kSize)
        if (bytes[p] != 0 && ByteIo::GetU32(&bytes[p + Page::kPageNumberOffset]) == value.root.page) at = p;
    if (at == 0) return "the root's page is not in the backup";
    const uint16_t offset = ByteIo::GetU16(&bytes[at + Page::kSlotArrayEnd - 2u * value.root.slot]);
    if (bytes[at + offset + TextTree::kFragmentKind] != TextTree::kLargeRoot) return "the root's slot holds another row";
    const size_t link = at + offset + TextTree::kLargeRootLinks;
    for (size_t b = link; b < link + TextTree::kLongLinkSize; ++b)
        if ((b - at) % 512 == 511) return "the link lies on a sector's torn bits";
    ByteIo::PutU32(&bytes[link + TextTree::kLongLinkPage], value.root.page);
    ByteIo::PutU16(&bytes[link + TextTree::kLongLinkSlot], value.root.slot);
    return "";
}

class SalvageTest : public DataSetImageTest {
protected:
    static std::vector<std::string> ScriptLines(const std::string& path, bool* bomOnly = nullptr) {
        return SorbexTesting::ScriptLines(path, bomOnly);
    }
    int Salvage(const std::vector<std::string>& files, const char16_t* table, const std::string& script,
                int32_t* rows) {
        std::vector<const char*> names;
        for (const std::string& f : files) names.push_back(f.c_str());
        CSalvage salvage("T", names.data(), static_cast<uint32_t>(names.size()), m_dictionary.get(), m_columns.get());
        return salvage.SalvageFromDataSet(script.c_str(), table, 1, 0, rows);
    }
    // The script lines the salvage writes for one page of the table, read
    // as a released page (scan) or as a page of the table.
    std::vector<std::string> PageLines(const BYTE* page, const CColumnDesc& desc, bool scan, const std::string& name) {
        const std::string script = Path(name);
        {
            CSalvage salvage(nullptr, nullptr, "T", m_dictionary.get(), nullptr, m_columns.get());
            EXPECT_EQ(salvage.OpenScript(script.c_str()), 1) << SbxGetLastErrorMsg();
            salvage.SetStatementTable(u"[t]");
            EXPECT_EQ(salvage.WritePageRows(page, desc, scan), 1) << SbxGetLastErrorMsg();
        }
        return ScriptLines(script);
    }
};

TEST_F(SalvageTest, FromTwoFullBackupsAndANewerDifferential) {
    ASSERT_TRUE(Build("database T\nvlf size=1MB\n"
                      "table odd]name owner=dbo\ncolumn odd]name id int\ncolumn odd]name note varchar(20) null\n"
                      "begin A\nrow insert A odd]name as=r1 id=1 note=one\nrow insert A odd]name as=r2 id=2 note=it's\n"
                      "commit A\nbackup database full1.bak time=2026-01-01T10:00:00\n"
                      "begin B\nrow insert B odd]name as=r3 id=3 note=NULL\ncommit B\n"
                      "backup database full2.bak time=2026-01-02T10:00:00\n"
                      "begin C\nrow update C odd]name r1 note=uno\ncommit C\n"
                      "backup diff diff.bak time=2026-01-03T10:00:00\n"
                      "begin D\nrow insert D odd]name as=r4 id=4 note=late\ncommit D\n"))
        << m_err;
    MakeSystemColumnCache();
    const std::string script = Path("salvage.sql");
    int32_t rows = -1;
    ASSERT_EQ(Salvage({Path("full1.bak"), Path("diff.bak"), Path("full2.bak")}, u"odd]name", script, &rows), 1)
        << SbxGetLastErrorMsg();
    std::vector<std::string> lines = ScriptLines(script);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "insert into [odd]]name] ([id], [note]) values (1, 'uno')",
                         "insert into [odd]]name] ([id], [note]) values (2, 'it''s')",
                         "insert into [odd]]name] ([id], [note]) values (3, NULL)",
                     }));
    EXPECT_EQ(rows, 3);
}

// SQL Server's tables have up to 1,024 columns: a table of 40 comes back
// whole from a full backup.
TEST_F(SalvageTest, ATableOfManyColumnsIsSalvaged) {
    std::string script = "database T\nvlf size=1MB\ntable wide\n";
    std::string row = "row insert A wide";
    std::string columns, values;
    for (int i = 1; i <= 40; ++i) {
        script += "column wide c" + std::to_string(i) + " int\n";
        row += " c" + std::to_string(i) + "=" + std::to_string(i * 3);
        columns += (i > 1 ? ", " : "") + std::string("[c") + std::to_string(i) + "]";
        values += (i > 1 ? ", " : "") + std::to_string(i * 3);
    }
    script += "begin A\n" + row + "\ncommit A\nbackup database full.bak\n";
    ASSERT_TRUE(Build(script)) << m_err;
    MakeSystemColumnCache();
    const std::string out = Path("wide.sql");
    int32_t rows = -1;
    ASSERT_EQ(Salvage({Path("full.bak")}, u"wide", out, &rows), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(ScriptLines(out), (std::vector<std::string>{"insert into [wide] (" + columns + ") values (" + values + ")"}));
    EXPECT_EQ(rows, 1);
}

TEST_F(SalvageTest, UnknownTableGivesTheByteOrderMarkAlone) {
    ASSERT_TRUE(Build("database T\nvlf size=1MB\ntable a\ncolumn a id int\n"
                      "begin A\nrow insert A a id=1\ncommit A\nbackup database full.bak\n"))
        << m_err;
    MakeSystemColumnCache();
    const std::string script = Path("none.sql");
    int32_t rows = -1;
    ASSERT_EQ(Salvage({Path("full.bak")}, u"nosuchtable", script, &rows), 1) << SbxGetLastErrorMsg();
    bool bomOnly = false;
    EXPECT_TRUE(ScriptLines(script, &bomOnly).empty());
    EXPECT_TRUE(bomOnly);
    EXPECT_EQ(rows, 0);
}

TEST_F(SalvageTest, IdentityValuesAreInsertedWithIdentityInsertOn) {
    ASSERT_TRUE(Build("database T\nvlf size=1MB\ntable t\ncolumn t id int identity=10,5\ncolumn t v smallint\n"
                      "begin A\nrow insert A t v=1\nrow insert A t v=2\ncommit A\nbackup database full.bak\n"))
        << m_err;
    MakeSystemColumnCache();
    const std::string script = Path("identity.sql");
    int32_t rows = -1;
    ASSERT_EQ(Salvage({Path("full.bak")}, u"t", script, &rows), 1) << SbxGetLastErrorMsg();
    EXPECT_EQ(ScriptLines(script), (std::vector<std::string>{
                                       "set identity_insert [t] on",
                                       "insert into [t] ([id], [v]) values (10, 1)",
                                       "insert into [t] ([id], [v]) values (15, 2)",
                                       "set identity_insert [t] off",
                                   }));
    EXPECT_EQ(rows, 2);
}

TEST_F(SalvageTest, FailuresLeaveTheirText) {
    ASSERT_TRUE(Build("database T\nvlf size=1MB\ntable a\ncolumn a id int\n"
                      "begin A\nrow insert A a id=1\ncommit A\nbackup log only.trn\n"))
        << m_err;
    MakeSystemColumnCache();
    std::vector<const char*> names = {nullptr};
    const std::string log = Path("only.trn");
    names[0] = log.c_str();
    try {
        CSalvage salvage("T", names.data(), 1, m_dictionary.get(), m_columns.get());
        ADD_FAILURE() << "a data set of log backups is refused";
    } catch (const CvAppException& e) {
        EXPECT_STREQ(e.GetMessage(), "There are no available full database backup sets. At least one full database "
                                     "backup must be provided as input.");
    }
}

// A released page that the server formatted again for another object
// keeps the old rows behind an empty slot count, some with their status
// byte cleared. Read in scan mode, such a row gets the null bitmap every
// data row has, and its variable part when its bytes hold one, also when
// its last variable columns are NULL (SQL Server stores the variable
// columns up to the last one that is not NULL, so the count is below the
// table's). Each case's rows come out as the page of the table gives them.
TEST_F(SalvageTest, ClearedStatusBytesOfReleasedRowsAreMadeGood) {
    ASSERT_TRUE(Build("database T\nvlf size=1MB\n"
                      "table t\ncolumn t id int\ncolumn t a varchar(10) null\ncolumn t b int null\n"
                      "column t c varchar(10) null\n"
                      "table f\ncolumn f id int\ncolumn f v smallint null\n"
                      "begin A\n"
                      "row insert A t id=1 a=x b=2 c=yy\nrow insert A t id=2 a=it's b=NULL c=NULL\n"
                      "row insert A t id=3 a=NULL b=4 c=NULL\nrow insert A t id=4 a=NULL b=NULL c=z\n"
                      "row insert A f id=5 v=NULL\nrow insert A f id=6 v=7\n"
                      "commit A\nbackup database full.bak\n"))
        << m_err;
    MakeSystemColumnCache();
    const std::string full = Path("full.bak");
    const char* names[] = {full.c_str()};
    CCorvSQLDataSet set("T", names, 1);
    struct Case {
        const char* table;
        std::vector<std::string> rows;
    } cases[] = {
        {"t",
         {"insert into [t] ([id], [a], [b], [c]) values (1, 'x', 2, 'yy')",
          "insert into [t] ([id], [a], [b], [c]) values (2, 'it''s', NULL, NULL)",
          "insert into [t] ([id], [a], [b], [c]) values (3, NULL, 4, NULL)",
          "insert into [t] ([id], [a], [b], [c]) values (4, NULL, NULL, 'z')"}},
        {"f", {"insert into [t] ([id], [v]) values (5, NULL)", "insert into [t] ([id], [v]) values (6, 7)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        CCorvInMemTable table(c.table, &set, m_columns.get());
        ASSERT_NE(table.GetColumnDesc(), nullptr);
        PageId id{};
        BYTE* first = nullptr;
        int end = 0;
        table.GetFirstPage(&id, &first, &end);
        ASSERT_EQ(end, 0);
        ASSERT_EQ(first[Page::kTypeOffset], Page::kPageTypeData);
        const std::vector<BYTE> page(first, first + Page::kSize);
        const CColumnDesc& desc = *table.GetColumnDesc();
        EXPECT_EQ(PageLines(page.data(), desc, false, std::string(c.table) + "-page.sql"), c.rows);

        // The page as the server left it: another object's, no slots, the
        // rows' status bytes cleared.
        std::vector<BYTE> released = page;
        const uint16_t slots = ByteIo::GetU16(&page[Page::kSlotCountOffset]);
        ASSERT_EQ(slots, c.rows.size());
        ByteIo::PutU32(&released[Page::kObjectIdOffset], 99);
        ByteIo::PutU16(&released[Page::kSlotCountOffset], 0);
        for (uint16_t s = 0; s < slots; ++s) {
            const uint16_t offset = ByteIo::GetU16(&page[Page::kSlotArrayEnd - 2u * s]);
            ASSERT_NE(released[offset], 0);
            released[offset] = 0;
        }
        EXPECT_EQ(PageLines(released.data(), desc, true, std::string(c.table) + "-released.sql"), c.rows);
    }
}

// Text values of the backups are read from their text pages through the
// data set, each fragment found by its link; a link that leads back to the
// value's own root ends the read with the cycle's error instead of a walk
// without end.
TEST_F(SalvageTest, TextValuesOfBackupsFollowTheirLinksWithABound) {
    std::string big;
    for (int i = 0; i < 2500; ++i) big.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(Build("database T\nvlf size=1MB\ntable d textfragment=1000\ncolumn d id int\n"
                      "column d body text null\nbegin A\nrow insert A d as=big id=1 body=" +
                      big + "\nrow insert A d as=small id=2 body=short\ncommit A\nbackup database full.bak\n"))
        << m_err;
    MakeSystemColumnCache();
    const SqlStandin::Image::ManifestBlob* root = nullptr;
    for (const auto& b : m_manifest.blobs)
        if (b.row == "big") root = &b;
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->fragments.at(0).kind, TextTree::kLargeRoot);

    // The values of the table's rows as the data set reads them, sorted.
    auto values = [&](const std::string& file) {
        std::vector<std::string> out;
        const char* names[] = {file.c_str()};
        CCorvSQLDataSet set("T", names, 1);
        CCorvInMemTable table("d", &set, m_columns.get());
        CDataSetPageReader reader(set);
        CSalvageBlob blob(&reader, table.GetObjectId());
        CDataRow row(table.GetColumnDesc());
        EXPECT_EQ(row.Reset(), 1);
        PageId id{};
        BYTE* page = nullptr;
        int end = 0;
        for (table.GetFirstPage(&id, &page, &end); !end; table.GetNextPage(&id, &page, &end)) {
            if (page[Page::kTypeOffset] != Page::kPageTypeData) continue;
            for (uint16_t s = 0; s < ByteIo::GetU16(page + Page::kSlotCountOffset); ++s) {
                const BYTE* r = nullptr;
                GetRowFromPage(page, s, &r);
                if (r == nullptr) continue;
                const std::vector<BYTE> copy(r, static_cast<const BYTE*>(page + Page::kSize));
                EXPECT_TRUE(row.SetRow(copy.data(), GetRowLength(copy.data(), static_cast<uint32_t>(copy.size()))));
                const uint8_t* value = nullptr;
                uint32_t length = 0;
                int isNull = 0;
                EXPECT_TRUE(row.GetColumnRawByName(u"body", &value, &length, &isNull));
                const char* text = nullptr;
                int truncated = 0;
                const int ok = blob.GetValueText(value, length, XType::kText, 0, &text, &truncated);
                out.push_back(ok ? std::string(text) : "failed: " + SbxGetLastErrorMsg());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::string full = Path("full.bak");
    EXPECT_EQ(values(full), (std::vector<std::string>{big, "short"}));

    // The root's first link made to lead back to the root itself.
    std::vector<uint8_t> bytes = ReadBytes(full);
    ASSERT_EQ(LeadFirstLinkBackToRoot(bytes, m_manifest.backups.at(0), *root), "");
    const std::string damaged = Path("cycle.bak");
    WriteBytes(damaged, bytes);
    EXPECT_EQ(values(damaged), (std::vector<std::string>{std::string("failed: ") + kBlobLinkCycle, "short"}));
}

class SalvageServedDataSetTest : public SorbexTesting::ServedShopTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Serve(SorbexTesting::kSalvageShop)); }
    std::string ScriptPath(const char* name) const { return m_served.Dir() + "/" + name; }
};

// The rows of a salvage script of memos (n int, body text): each INSERT's n
// with the text its writetext and updatetext batches give the body ("NULL"
// when the INSERT names NULL, "<partial>" for the warning of a value not
// read whole).
std::map<int, std::string> MemoValues(const std::vector<std::string>& lines) {
    std::map<int, std::string> out;
    const std::string insert = "insert into [memos] ([n], [body]) values (";
    int current = -1;
    for (const std::string& line : lines) {
        if (line.rfind(insert, 0) == 0) {
            current = std::stoi(line.substr(insert.size()));
            out[current] = line.size() > 7 && line.compare(line.size() - 7, 7, ", NULL)") == 0 ? "NULL" : "";
        } else if (line.rfind("writetext ", 0) == 0 || line.rfind("updatetext ", 0) == 0) {
            const size_t first = line.find('\''), last = line.rfind('\'');
            EXPECT_LT(first, last) << line;
            std::string value;
            for (size_t i = first + 1; i < last; ++i) {
                value.push_back(line[i]);
                if (line[i] == '\'') ++i;
            }
            out[current] += value;
        } else if (line.rfind("-- WARNING: ", 0) == 0) {
            out[current] += "<partial>";
        }
    }
    return out;
}

// A table with a text value of several fragments, a short one and a NULL,
// backed up full: the salvage from the backup writes each row's INSERT and
// the value's writetext and updatetext batches, read from the backup's text
// pages; run through the server into the table made again, the script gives
// back the rows the manifest holds. A fragment link of the backup that
// leads back to the value's root ends that value's read with the partial
// warning, and the other rows still come whole.
TEST_F(SalvageServedDataSetTest, TextValuesComeFromTheBackupsTextPages) {
    const std::string longText = FillMemos();
    const std::string full = ScriptPath("full.bak");
    Run("BACKUP DATABASE Shop TO DISK = '" + full + "'");
    const SqlStandin::Image::ImageManifest manifest = m_served.Rebuilt();
    std::map<int, std::string> held;
    for (const auto& op : manifest.rowOps) {
        if (op.table != "memos" || op.op != "insert") continue;
        ASSERT_EQ(op.values.size(), 2u);
        held[std::stoi(op.values[0].after)] = op.values[1].after;
    }
    ASSERT_EQ(held, (std::map<int, std::string>{{1, longText}, {2, "it's short"}, {3, "NULL"}}));
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));

    const std::string script = ScriptPath("memos.sql");
    int32_t expected = -1, written = -1;
    ASSERT_EQ(Sbx_SalvageTableDataFromDataSet(u"memos", 0, full.c_str(), script.c_str(), 1, 1, &expected, &written,
                                              &handle),
              1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(written, 3);
    const std::vector<std::string> lines = ScriptLines(script);
    EXPECT_EQ(MemoValues(lines), held);
    int writes = 0, updates = 0;
    for (const std::string& line : lines) {
        writes += line.rfind("writetext [memos].[body] ", 0) == 0;
        updates += line.rfind("updatetext [memos].[body] ", 0) == 0;
    }
    EXPECT_EQ(writes, 2) << ::testing::PrintToString(lines);
    EXPECT_GE(updates, 1) << "the long value comes in several fragments";

    Run("DROP TABLE memos");
    Run("CREATE TABLE memos (n int NOT NULL, body text NULL)");
    RunScriptBatches(*m_db, lines);
    EXPECT_EQ(ServedDatabase::Scalar(*m_db, "select count(*) from memos"), 3);
    for (const auto& [n, body] : held)
        EXPECT_EQ(LongText(*m_db, "select body from memos where n = " + std::to_string(n)), body) << n;

    // The long value's root, its first link led back to itself.
    const SqlStandin::Image::ManifestBlob* root = nullptr;
    for (const auto& b : manifest.blobs)
        if (b.table == "memos" && b.fragments.size() > 1) root = &b;
    ASSERT_NE(root, nullptr);
    const SqlStandin::Image::ManifestBackup* backup = nullptr;
    for (const auto& b : manifest.backups)
        if (b.type == 'D') backup = &b;
    ASSERT_NE(backup, nullptr);
    std::ifstream in(full, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(LeadFirstLinkBackToRoot(bytes, *backup, *root), "");
    const std::string damaged = ScriptPath("cycle.bak");
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    const std::string partial = ScriptPath("partial.sql");
    ASSERT_EQ(Sbx_SalvageTableDataFromDataSet(u"memos", 0, damaged.c_str(), partial.c_str(), 1, 1, &expected,
                                              &written, &handle),
              1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(written, 3);
    std::map<int, std::string> cut = held;
    cut[1] = "<partial>";
    EXPECT_EQ(MemoValues(ScriptLines(partial)), cut);
    handle.DetachLog();
    handle.Disconnect();
}

// A heap with a timestamp column: the server gives the row the INSERT makes
// a new timestamp, so the batches that write its text value find the row
// by its other columns; run through the server, the script gives the row
// its value again.
TEST_F(SalvageServedDataSetTest, TextValuesOfARowWithATimestampAreWrittenBack) {
    Run("CREATE TABLE stamped (n int NOT NULL, ts timestamp, body text NULL)");
    Run("INSERT INTO stamped (n, body) VALUES (1, 'stamped text')");
    const std::string full = ScriptPath("stamped.bak");
    Run("BACKUP DATABASE Shop TO DISK = '" + full + "'");
    CSorbex handle;
    ASSERT_NO_FATAL_FAILURE(Attach(handle));
    const std::string script = ScriptPath("stamped.sql");
    int32_t expected = -1, written = -1;
    ASSERT_EQ(Sbx_SalvageTableDataFromDataSet(u"stamped", 0, full.c_str(), script.c_str(), 1, 1, &expected, &written,
                                              &handle),
              1)
        << SbxGetLastErrorMsg();
    EXPECT_EQ(written, 1);
    const std::vector<std::string> lines = ScriptLines(script);
    for (const std::string& line : lines)
        if (line.rfind("select ", 0) == 0) {
            EXPECT_EQ(line.find("[ts]"), std::string::npos) << line;
        }
    Run("DROP TABLE stamped");
    Run("CREATE TABLE stamped (n int NOT NULL, ts timestamp, body text NULL)");
    RunScriptBatches(*m_db, lines);
    EXPECT_EQ(ServedDatabase::Scalar(*m_db, "select count(*) from stamped"), 1);
    EXPECT_EQ(LongText(*m_db, "select body from stamped where n = 1"), "stamped text");
    handle.DetachLog();
    handle.Disconnect();
}

}  // namespace
