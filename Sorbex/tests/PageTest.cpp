// Page and row access: rows by slot with their checks, row types and
// lengths, rows of log records, forwarding stubs, torn pages and hex texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "ImageBuilder.h"
#include "log/LogFormat.h"
#include "MemoryFileProxy.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexRecords.h"
#include "rows/page.h"

namespace {

// The slot array runs down from the page's end: the entry of slot i is at kSlotArrayEnd - 2 * i.
// Neither the offsets nor freeData is checked against the other, so a test can plant a page that
// contradicts itself.
std::vector<BYTE> PageWithSlots(const std::vector<uint16_t>& offsets, uint16_t freeData, uint32_t objectId = 77) {
    std::vector<BYTE> page(Page::kSize, 0);
    page[Page::kTypeOffset] = Page::kPageTypeData;
    ByteIo::PutU16(&page[Page::kSlotCountOffset], static_cast<uint16_t>(offsets.size()));
    ByteIo::PutU16(&page[Page::kFreeDataOffset], freeData);
    ByteIo::PutU32(&page[Page::kObjectIdOffset], objectId);
    for (size_t i = 0; i < offsets.size(); ++i) ByteIo::PutU16(&page[Page::kSlotArrayEnd - 2 * i], offsets[i]);
    return page;
}

// GetRowFromPage answers 1 in each case here, row or no row; what tells them apart is the row
// pointer, which it sets to null when the slot has none.
TEST(PageTest, RowsBySlot) {
    const std::vector<BYTE> page = PageWithSlots({96, 0, 8188}, 200);
    const BYTE* row = nullptr;
    EXPECT_EQ(GetRowFromPage(page.data(), 0, &row), 1);
    EXPECT_EQ(row, page.data() + 96);
    EXPECT_EQ(GetRowFromPage(page.data(), 1, &row), 1);
    EXPECT_EQ(row, nullptr) << "slot offset 0: a deleted row";
    EXPECT_EQ(GetRowFromPage(page.data(), 2, &row), 1);
    EXPECT_EQ(row, nullptr) << "an offset past 8187";
    EXPECT_EQ(GetRowFromPage(page.data(), 3, &row), 1);
    EXPECT_EQ(row, nullptr) << "beyond the slot count";
    // A free-data offset over the slot array: no row for any slot.
    const std::vector<BYTE> overlapping = PageWithSlots({96, 200}, 8191);
    // Both offsets, 96 and 200, would be good rows on their own. The limit for free data is 8192 -
    // 2 * (slot + 1), so 8190 for slot 0 and 8188 for slot 1, and 8191 is over both.
    for (uint16_t slot = 0; slot < 2; ++slot) {
        // Starting from a non-null pointer shows that the call itself writes the null.
        row = page.data();
        EXPECT_EQ(GetRowFromPage(overlapping.data(), slot, &row), 1);
        EXPECT_EQ(row, nullptr);
    }
}

// A slot count beyond what a page holds: the entries of the slots past the
// page header's end would lie before the page; no row, nothing read there.
TEST(PageTest, SlotsBeyondThePageHaveNoRow) {
    std::vector<BYTE> page = PageWithSlots({96}, 96);
    // A count of 5000 lets each slot below pass a plain comparison with the slot count, so only
    // the position of its entry can rule it out.
    ByteIo::PutU16(&page[Page::kSlotCountOffset], 5000);
    // The entry of a slot is at 8192 - 2 * (slot + 1). Slot 4047 has it at 96, the first bytes
    // after the header, which are zero here; 4048 at 94, inside the header; 4095 at 0; 4096 at -2,
    // before the page, and 4999 at -1808.
    for (const uint16_t slot : {4047, 4048, 4095, 4096, 4500, 4999}) {
        SCOPED_TRACE(slot);
        const BYTE* row = page.data();
        EXPECT_EQ(GetRowFromPage(page.data(), slot, &row), 1);
        EXPECT_EQ(row, nullptr);
    }
    // The impossible count does not spoil the whole page: a slot whose entry lies in the array
    // still gives its row.
    const BYTE* row = nullptr;
    EXPECT_EQ(GetRowFromPage(page.data(), 0, &row), 1);
    EXPECT_EQ(row, page.data() + 96);
}

TEST(PageTest, ReadPageRowThroughAProxy) {
    SorbexTesting::MemoryFileProxy proxy;
    std::vector<BYTE> page = PageWithSlots({96}, 120);
    page[96] = 0x10;
    // File 1 gets three pages and the prepared one goes in as page 2, so page 9 further down lies
    // past the end of the file.
    proxy.dataFiles[1].resize(3 * Page::kSize);
    std::memcpy(proxy.dataFiles[1].data() + 2 * Page::kSize, page.data(), Page::kSize);
    BYTE* read = nullptr;
    const BYTE* row = nullptr;
    ASSERT_EQ(ReadPageRow(&proxy, 77, 1, 2, 0, &read, &row), 1) << SbxGetLastErrorMsg();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row[0], 0x10);
    // A page that was read but belongs to another object is a success without a row. Only a read
    // that could not be made answers 0 and sets an error text.
    EXPECT_EQ(ReadPageRow(&proxy, 78, 1, 2, 0, &read, &row), 1);
    EXPECT_EQ(row, nullptr) << "a page of another object";
    EXPECT_EQ(ReadPageRow(&proxy, 77, 1, 9, 0, &read, &row), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Cannot read page");
    EXPECT_EQ(ReadPageRow(nullptr, 77, 1, 2, 0, &read, &row), 0);
    EXPECT_EQ(SbxGetLastErrorMsg(), "Can not read data because file proxy is NULL");
}

TEST(PageTest, RowTypesAndLengths) {
    struct Case {
        uint8_t status;
        uint8_t type;
    };
    // For the low values the type is bits 1 to 3 of the status byte, so 0x0C gives 6. 0x40, 0x80
    // and 0xC0 give 0x36 instead, while 0x50, which has bit 0x10 as well, gives 0 like 0x30.
    const Case cases[] = {{0x00, 0}, {0x02, 1}, {0x04, 2}, {0x06, 3}, {0x0C, 6}, {0x40, 0x36}, {0x80, 0x36},
                          {0xC0, 0x36}, {0x30, 0}, {0x50, 0}};
    for (const Case& c : cases) EXPECT_EQ(GetRowType(&c.status), c.type) << int(c.status);

    // Fixed part of 8 bytes, 3 columns, a null bitmap, two variable columns
    // ending at 22 and 0x8000 | 30.
    std::vector<BYTE> row(32, 0);
    // Status 0x30 is 0x10 for the null bitmap plus 0x20 for variable columns. The column count is
    // at 8, the one bitmap byte for 3 columns at 10, the variable column count at 11 and the end
    // offsets at 13 and 15.
    row[0] = 0x30;
    ByteIo::PutU16(&row[2], 8);
    ByteIo::PutU16(&row[8], 3);
    ByteIo::PutU16(&row[11], 2);
    ByteIo::PutU16(&row[13], 22);
    // The high bit of an end offset is a flag and not part of the position: the row ends at 30,
    // not at 32,798.
    ByteIo::PutU16(&row[15], 0x8000 | 30);
    EXPECT_EQ(GetRowLength(row.data(), 32), 30u);
    EXPECT_EQ(GetVarColumnCount(row.data(), 32), 2u);
    // Without bit 0x20 the row stops after its null bitmap, 8 + 2 + 1 = 11 bytes, and whatever
    // follows is not read as variable columns.
    row[0] = 0x10;
    EXPECT_EQ(GetRowLength(row.data(), 32), 11u);
    EXPECT_EQ(GetVarColumnCount(row.data(), 32), 0u);
    // A stub has a type but no length by this function: 0 here does not mean that the bytes are
    // damaged.
    const BYTE stub[9] = {4, 1, 0, 0, 0, 1, 0, 2, 0};
    EXPECT_EQ(GetRowType(stub), 2);
    EXPECT_EQ(GetRowLength(stub, 9), 0u);
    const BYTE index[8] = {0x06, 1, 2, 3, 4, 5, 6, 7};
    // An index row does not hold the length of its fixed part, so the caller passes it, followed
    // by the bytes available. Status 0x06 has neither a bitmap nor variable columns, which leaves
    // just the 7 fixed bytes.
    EXPECT_EQ(GetIndexRowLength(index, 7, 8), 7u);
    EXPECT_EQ(GetIndexRowLength(index, 9, 8), 0u) << "a fixed part longer than the row's bytes";

    // The same row cut short: a length, bitmap or offset array past the
    // bytes it has gives no length, and nothing is read outside them (each
    // cut is its own allocation, so AddressSanitizer sees an overread).
    row[0] = 0x30;
    struct Cut {
        uint32_t available, length, varCount;
    };
    // The variable column count needs bytes 11 and 12, so it survives down to a cut of 14 and is
    // lost at 12. The length also needs both end offsets, up to byte 16, and the 30 bytes they
    // promise: it holds at 30 and is 0 from 29 down. The cuts at 9 and 3 split the column count
    // and the fixed end.
    for (const Cut c : {Cut{32, 30, 2}, Cut{30, 30, 2}, Cut{29, 0, 2}, Cut{16, 0, 2}, Cut{14, 0, 2}, Cut{12, 0, 0},
                        Cut{9, 0, 0}, Cut{3, 0, 0}}) {
        SCOPED_TRACE(c.available);
        const std::vector<BYTE> cut(row.begin(), row.begin() + c.available);
        EXPECT_EQ(GetRowLength(cut.data(), c.available), c.length);
        EXPECT_EQ(GetVarColumnCount(cut.data(), c.available), c.varCount);
    }
}

// A forwarding stub keeps its target as page (bytes 1-4), file (5-6) and
// slot (7-8).
TEST(PageTest, ForwardingStubsAtAnOffset) {
    std::vector<BYTE> page(Page::kSize, 0);
    BYTE* stub = &page[200];
    stub[0] = Row::kStubStatus;
    ByteIo::PutU32(stub + 1, 33);
    ByteIo::PutU16(stub + 5, 1);
    ByteIo::PutU16(stub + 7, 2000);  // the slot: the old reading took it for the file
    // The 5 is the column count expected of a data row; a stub has none to compare, so its page
    // and file decide. Slot 2000 passes although a file id of 1400 is refused.
    EXPECT_EQ(CheckRowAtOffset(page.data(), 200, 5), 1);
    ByteIo::PutU16(stub + 5, 1400);
    EXPECT_EQ(CheckRowAtOffset(page.data(), 200, 5), 0) << "file id out of range";
    ByteIo::PutU16(stub + 5, 1);
    ByteIo::PutU32(stub + 1, 0);
    EXPECT_EQ(CheckRowAtOffset(page.data(), 200, 5), 0) << "page 0";
    // A data row whose column count matches.
    BYTE* row = &page[400];
    row[0] = 0x10;
    // The fixed part ends at 8, and the column count is the word found there. The row passes only
    // when that word, 5, agrees with the caller's count.
    ByteIo::PutU16(row + 2, 8);
    ByteIo::PutU16(row + 8, 5);
    EXPECT_EQ(CheckRowAtOffset(page.data(), 400, 5), 1);
    EXPECT_EQ(CheckRowAtOffset(page.data(), 400, 4), 0);
    // The fixed end counts from the row's start: 400 + 8000 = 8400 is beyond the page's 8192
    // bytes, so the column count must not be fetched from there.
    ByteIo::PutU16(row + 2, 8000);
    EXPECT_EQ(CheckRowAtOffset(page.data(), 400, 5), 0) << "fixed end past the page";
    EXPECT_EQ(CheckRowAtOffset(page.data(), Page::kSize - 4, 5), 0);
    EXPECT_EQ(CheckRowAtOffset(page.data(), Page::kSize - 6, 5), 0) << "a stub cut by the page end";
}

// Builds a raw log record: the head, the element lengths from offset 54, then the elements, each
// padded to 4 bytes. A lengthOverride other than 0 changes only the length field, not the bytes,
// which makes a record that claims less than it holds.
std::vector<BYTE> MakeRecord(uint8_t opcode, uint8_t context, const std::vector<std::vector<BYTE>>& elements,
                            uint16_t lengthOverride = 0) {
    const uint16_t count = static_cast<uint16_t>(elements.size());
    // The head's 56 bytes and the element lengths from offset 54 on.
    std::vector<BYTE> raw(56 + 2 * size_t{count}, 0);
    raw[RawRecord::kOpcodeOffset] = opcode;
    raw[RawRecord::kContextOffset] = context;
    // DELETE_ROWS keeps its element count at another offset than INSERT_ROWS. Any other opcode
    // given here, MODIFY_ROW included, is written in the insert form.
    ByteIo::PutU16(&raw[opcode == LOP_DELETE_ROWS ? RawRecord::kDeleteCountOffset : RawRecord::kInsertCountOffset],
                   count);
    raw.resize(54 + 2 * count);
    for (size_t i = 0; i < elements.size(); ++i)
        ByteIo::PutU16(&raw[54 + 2 * i], static_cast<uint16_t>(elements[i].size()));
    // One length ends at 54 + 2 = 56, already on a 4-byte boundary. Two end at 58 and are padded
    // to 60; three end at 60. With no elements the next line brings the 54 bytes back to the full
    // head of 56.
    if (count >= 2) raw.resize((raw.size() + 3) & ~size_t{3}, 0);
    if (raw.size() < 56) raw.resize(56, 0);
    for (const auto& e : elements) {
        raw.insert(raw.end(), e.begin(), e.end());
        // The padding follows the element but is not in its stored length: an 11-byte row at 56
        // ends at 67 and the record goes on to 68.
        raw.resize((raw.size() + 3) & ~size_t{3}, 0);
    }
    ByteIo::PutU16(&raw[RawRecord::kLengthOffset], lengthOverride ? lengthOverride : static_cast<uint16_t>(raw.size()));
    return raw;
}

TEST(PageTest, RowsOfLogRecords) {
    const std::vector<BYTE> row = {0x10, 0, 8, 0, 1, 2, 3, 4, 1, 0, 0};
    const std::vector<BYTE> insert = MakeRecord(LOP_INSERT_ROWS, LCX_HEAP, {row});
    uint16_t length = 0;
    const BYTE* found = GetRawRecordRow(insert.data(), &length);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, insert.data() + 56);
    EXPECT_EQ(length, row.size());
    EXPECT_EQ(HasRowImage(insert.data()), 1);
    EXPECT_EQ(GetRawRecordRowType(insert.data()), 0);

    // Three elements of a DELETE_ROWS: the count at 48, the row on the
    // 4-byte boundary after 54 + 6.
    const std::vector<BYTE> del = MakeRecord(LOP_DELETE_ROWS, LCX_CLUSTERED, {row, {1, 2}, {3}});
    found = GetRawRecordRow2(del.data(), &length);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, del.data() + 60);
    EXPECT_EQ(length, row.size());

    const std::vector<BYTE> exactly56 = MakeRecord(LOP_INSERT_ROWS, LCX_HEAP, {}, 56);
    EXPECT_EQ(GetRawRecordRow(exactly56.data(), &length), nullptr);
    // The row's bytes are all there, but the length field says 60 where 56 + 11 = 67 are needed.
    // The reader has to go by the field.
    const std::vector<BYTE> short_ = MakeRecord(LOP_INSERT_ROWS, LCX_HEAP, {row}, 60);
    EXPECT_EQ(GetRawRecordRow(short_.data(), &length), nullptr) << "shorter than 56 + the row";
    const std::vector<BYTE> modify = MakeRecord(LOP_MODIFY_ROW, LCX_HEAP, {row});
    EXPECT_EQ(GetRawRecordRow(modify.data(), &length), nullptr);
    // Type 0 is also the answer for the inserted data row above, so from GetRawRecordRowType a 0
    // alone does not show that the record has a row.
    EXPECT_EQ(GetRawRecordRowType(modify.data()), 0);
    const std::vector<BYTE> pfs = MakeRecord(LOP_INSERT_ROWS, 11, {row});
    // Opcode and row are those of the insert above, so the context alone makes the difference.
    EXPECT_EQ(HasRowImage(pfs.data()), 0);

    LOGREC_HDR record{};
    record.opcode = LOP_INSERT_ROWS;
    // The body points into the raw record, past its start, while length is that of the whole raw
    // record. GetLogRecordRow still has to arrive at offset 56 of the raw bytes, and insert must
    // outlive this header, which only borrows them.
    record.body = insert.data() + RawRecord::kPublicBodyOffset;
    record.length = static_cast<uint16_t>(insert.size());
    found = GetLogRecordRow(record, &length);
    EXPECT_EQ(found, insert.data() + 56);
    EXPECT_EQ(IsLogRecordRowComplete(record), 1);
    EXPECT_EQ(GetLogRecordRowType(record), 0);
    // Unlike the raw form, which gives 0 for this opcode, the header form answers 0xFF when the
    // record is not one with a row.
    record.opcode = LOP_MODIFY_ROW;
    EXPECT_EQ(GetLogRecordRowType(record), 0xFF);
}

// With torn-bit protection, the low two bits of the last byte of sectors 1 to 15 are replaced by a
// common pattern, and the bits they displaced are kept in the header. CheckTornPage compares the
// patterns and puts the kept bits back in place.
TEST(PageTest, TornPagesAreRestored) {
    std::vector<BYTE> page(Page::kSize, 0);
    ByteIo::PutU16(&page[Page::kFlagsOffset], Page::kFlagTornBitsValid);
    // Pattern 1; sector k kept bits 2k, 2k + 1 = k & 3.
    uint32_t bits = 1;
    // Bits 0 and 1 hold the pattern itself, so sector 0 has no kept bits. Sector 7, for example,
    // keeps 7 & 3 = 3 in bits 14 and 15.
    for (uint32_t k = 1; k < 16; ++k) bits |= (k & 3u) << (2 * k);
    ByteIo::PutU32(&page[Page::kTornBitsOffset], bits);
    for (uint32_t k = 1; k < 16; ++k) page[512 * k + 511] = 0xF0 | 1;
    // The copy must be taken before the check, which rewrites the page it is given.
    std::vector<BYTE> torn = page;
    EXPECT_EQ(CheckTornPage(page.data()), 0);
    for (uint32_t k = 1; k < 16; ++k) EXPECT_EQ(page[512 * k + 511], 0xF0 | (k & 3u)) << k;
    // The low bits are now 2 where the pattern is 1, as if this sector came from another write.
    torn[512 * 7 + 511] = 0xF2;
    EXPECT_EQ(CheckTornPage(torn.data()), 1);
    EXPECT_EQ(torn[512 * 7 + 511], 0xF0 | 3) << "restored although torn";
    // Without the torn-bits flag there is nothing to compare, and the page counts as whole.
    std::vector<BYTE> plain(Page::kSize, 0);
    EXPECT_EQ(CheckTornPage(plain.data()), 0);
    EXPECT_EQ(CheckTornPage(nullptr), 0);
}

// A free-data offset over the slot array: one diagnostic line per call.
TEST(PageTest, FreeDataOverTheSlotArrayIsOneDiagnosticLine) {
    const std::filesystem::path log =
        std::filesystem::temp_directory_path() / ("sbx-page-diag-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(TheDiagLogger.OpenLogFile(log.c_str(), 0));
    // The setting is global to the process, so it is put back below. Only EXPECT checks stand in
    // between, as a failing ASSERT would return with it still on.
    const int32_t before = g_SorbexSettings.diagnostic;
    g_SorbexSettings.diagnostic = 1;
    const std::vector<BYTE> overlapping = PageWithSlots({96, 200}, 8191);
    const BYTE* row = overlapping.data();
    EXPECT_EQ(GetRowFromPage(overlapping.data(), 0, &row), 1);
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(GetRowFromPage(overlapping.data(), 1, &row), 1);
    const std::vector<BYTE> good = PageWithSlots({96}, 120);
    EXPECT_EQ(GetRowFromPage(good.data(), 0, &row), 1);
    EXPECT_NE(row, nullptr);
    g_SorbexSettings.diagnostic = before;
    // The log is closed before it is read, so that both lines are in the file.
    TheDiagLogger.CloseLogFile();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(log);
    // The text ends with the free-data value and a blank; the slot number follows, which is how
    // the lines of the two calls are told apart. The unbalanced parenthesis belongs to the text.
    const std::string line = "GetRowFromPage(), freeDataOff > (SQL_PAGE_SIZE-(sizeof(USHORT) * (slot+1)), 8191 ";
    const std::string all = text.str();
    size_t count = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << all;
    EXPECT_NE(all.find(line + "0\n"), std::string::npos) << all;
    EXPECT_NE(all.find(line + "1\n"), std::string::npos) << all;
}

// The image builder's damaged rows and pages: a slot offset past the page,
// a column count of 65,535 in a short row, a forwarding stub that names
// itself, a torn page. Each reads as "no row", "no length", a stub to
// follow no further, or a torn page; nothing is read outside the page.
TEST(PageTest, DamagedImagesFailCleanly) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("sbx-page-damage-" + std::to_string(::getpid()));
    // A directory left by an earlier run with the same process id would mix its files with these.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The order matters: the row operations are looked up by index below, 0 to 4 for the inserts
    // of a, b, c, f and g, and 5 for the update that forwards f.
    std::string script =
        "database Damaged\n"
        "vlf size=256KB\n"
        "table t\n"
        "column t id int\n"
        "column t note varchar(4000) null\n"
        "begin T\n"
        "row insert T t as=a id=1 note=a\n"
        "row insert T t as=b id=2 note=b\n"
        "row insert T t as=c id=3 note=c\n"
        "row insert T t as=f id=4 note=f\n"
        "row insert T t as=g id=5 note=g\n"
        "row update T t f shape=forward\n"
        "commit T\n"
        "damage row t a kind=offset-past-page\n"
        "damage row t b kind=column-count\n"
        "damage row t f kind=stub-self\n";
    SqlStandin::Image::BuildOptions options;
    options.outputDir = dir.string();
    SqlStandin::Image::ImageManifest first;
    std::string err;
    ASSERT_TRUE(SqlStandin::Image::BuildImage(script, options, first, err)) << err;
    // Tearing a page needs its number, which is known only after a build. The first build finds
    // the table's first data page, with 0 standing for none yet, and the second repeats the script
    // with the damage added; both must lay out the pages alike.
    uint32_t dataPage = 0;
    for (const auto& p : first.rowPages)
        if (p.type == 1 && p.objectId == first.tables[0].objectId && dataPage == 0) dataPage = p.page;
    ASSERT_NE(dataPage, 0u);
    script += "damage page " + std::to_string(dataPage) + " kind=torn\n";
    SqlStandin::Image::ImageManifest m;
    ASSERT_TRUE(SqlStandin::Image::BuildImage(script, options, m, err)) << err;

    CLocalFileProxy proxy(fs::path(m.dataPath).u16string());
    auto slotOf = [&](size_t op) { return m.rowOps[op].after.slot; };
    // The page comes back as stored, with its torn bits not yet restored, so each caller runs
    // CheckTornPage on it.
    auto read = [&](uint32_t number) {
        auto page = std::make_unique<std::vector<BYTE>>(Page::kSize);
        BYTE* p = page->data();
        EXPECT_EQ(proxy.ReadPage(1, number, 0, &p), 1);
        return page;
    };
    auto page = read(dataPage);
    // Besides reporting the damage, this call restores the kept bits, and the row checks on this
    // page below work on the restored bytes.
    EXPECT_EQ(CheckTornPage(page->data()), 1) << "the torn page";
    for (const auto& p : m.rowPages) {
        if (p.page == dataPage || p.objectId != m.tables[0].objectId) continue;
        auto other = read(p.page);
        EXPECT_EQ(CheckTornPage(other->data()), 0) << "page " << p.page;
    }

    const BYTE* row = page->data();
    EXPECT_EQ(GetRowFromPage(page->data(), slotOf(0), &row), 1);
    EXPECT_EQ(row, nullptr) << "an offset past the page";
    // Through the proxy as the decoders read it: the page, and no row.
    std::vector<BYTE> buffer(Page::kSize);
    BYTE* through = buffer.data();
    row = buffer.data();
    // A torn page does not make the read fail: row c, which has no damage of its own, is still
    // found.
    EXPECT_EQ(ReadPageRow(&proxy, m.tables[0].objectId, 1, dataPage, slotOf(2), &through, &row), 1);
    EXPECT_NE(row, nullptr) << "an undamaged row of the page";
    CheckTornPage(through);
    EXPECT_EQ(GetRowFromPage(through, slotOf(0), &row), 1);
    EXPECT_EQ(row, nullptr);

    // The slot of row b is sound, so the row is found; its damage shows only when the column count
    // is used.
    ASSERT_EQ(GetRowFromPage(page->data(), slotOf(1), &row), 1);
    ASSERT_NE(row, nullptr);
    // The bytes from the row to the page's end are the most it can have. A bitmap for 65,535
    // columns takes 8192 bytes, a whole page, so it fits after no row.
    const uint32_t available = static_cast<uint32_t>(page->data() + Page::kSize - row);
    EXPECT_EQ(GetRowLength(row, available), 0u) << "a null bitmap of 65,535 columns does not fit";
    EXPECT_EQ(GetVarColumnCount(row, available), 0u);
    EXPECT_EQ(CheckRowAtOffset(page->data(), static_cast<uint32_t>(row - page->data()), 2), 0);

    // The forwarded row's stub on its home page names its own place.
    const auto& forward = m.rowOps[5];
    // Guards the index 5 above: a changed script would otherwise have the checks below look at
    // some other operation.
    ASSERT_EQ(forward.shape, "forward");
    auto home = read(forward.before.page);
    // The home page may be the torn one, so its bits are restored before its rows are read.
    CheckTornPage(home->data());
    ASSERT_EQ(GetRowFromPage(home->data(), forward.before.slot, &row), 1);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(GetRowType(row), Row::kForwardingStub);
    EXPECT_EQ(GetRowLength(row, Row::kStubSize), 0u);
    // The stub is well formed, with a page and file in range, so the check accepts it. That it
    // leads back to itself shows only when its target is compared with its own place, as the next
    // checks do.
    EXPECT_EQ(CheckRowAtOffset(home->data(), static_cast<uint32_t>(row - home->data()), 2), 1);
    EXPECT_EQ(ByteIo::GetU32(row + Row::kStubPageOffset), forward.before.page);
    EXPECT_EQ(ByteIo::GetU16(row + Row::kStubFileOffset), forward.before.file);
    EXPECT_EQ(ByteIo::GetU16(row + Row::kStubSlotOffset), forward.before.slot);
    fs::remove_all(dir);
}

// HexTextLength counts hex digits, while HexTextToBytes returns the bytes written: (0x0aFF) is 4
// digits and 2 bytes. Both take the prefix in parentheses or bare.
TEST(PageTest, HexTexts) {
    EXPECT_EQ(HexTextLength("(0x0aFF)"), 4u);
    EXPECT_EQ(HexTextLength("0X12"), 2u);
    BYTE out[4] = {9, 9, 9, 9};
    // Conversion stops at the closing parenthesis, so the 5 after it is not taken. The byte after
    // the result, filled with 9 before, is set to 0.
    EXPECT_EQ(HexTextToBytes("(0x0aFF) 5", out, 4), 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0);
    // Five bytes of text into room for four: the result is cut at the buffer's size and the fifth
    // byte is dropped.
    EXPECT_EQ(HexTextToBytes("0x0102030405", out, 4), 4u);
    EXPECT_EQ(out[3], 4);
    EXPECT_TRUE(EqualPageId({5, 1}, {5, 1}));
    EXPECT_TRUE(NotEqualPageId({5, 1}, {5, 2}));
}

}  // namespace
