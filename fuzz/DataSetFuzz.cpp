// The backup data set over any file: its sets filed and ordered, the pages
// of the newest full backup and its differentials mapped, every mapped page
// read again with its torn-page check, and the IAM chain of every IAM page
// followed into a page map, and the text value rooted at each fragment of a
// text page read through its links, however its rows, bitmaps, next-page
// links and fragment links are damaged.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ByteIo.h"
#include "CvException.h"
#include "FuzzSupport.h"
#include "log/PageFormat.h"
#include "QuietLogger.h"
#include "rows/TextFormat.h"
#include "rows/blob.h"
#include "rows/column.h"
#include "scripts/dataset.h"
#include "scripts/inmemtable.h"
#include "rows/page.h"

namespace {

constexpr const char* kDatabase = "T";
constexpr uint8_t kIamPageType = 10;
constexpr size_t kMaxChains = 64;
constexpr uint8_t kTextPageType = 3;
constexpr size_t kMaxValues = 64;

// The value whose text pointer names each fragment of the text page, with
// the fragment's own stamp, read through the data set as the salvage reads
// a row's value.
void ReadTextValues(CCorvSQLDataSet& set, const PageId& id, const std::vector<BYTE>& page, size_t* values) {
    CDataSetPageReader reader(set);
    CSalvageBlob blob(&reader, ByteIo::GetU32(page.data() + Page::kObjectIdOffset));
    const uint16_t slots = ByteIo::GetU16(page.data() + Page::kSlotCountOffset);
    for (uint16_t slot = 0; slot < slots && *values < kMaxValues; ++slot) {
        const BYTE* row = nullptr;
        GetRowFromPage(page.data(), slot, &row);
        if (row == nullptr || row + TextTree::kFragmentKind > page.data() + Page::kSize) continue;
        ++*values;
        uint8_t pointer[TextTree::kPointerSize] = {};
        std::copy(row + TextTree::kFragmentStamp, row + TextTree::kFragmentKind, pointer + TextTree::kPointerStamp);
        ByteIo::PutU32(pointer + TextTree::kPointerPage, id.page);
        ByteIo::PutU16(pointer + TextTree::kPointerFile, id.file);
        ByteIo::PutU16(pointer + TextTree::kPointerSlot, slot);
        const char* text = nullptr;
        int truncated = 0;
        blob.GetValueText(pointer, sizeof pointer, XType::kImage, 0, &text, &truncated);
    }
}

void Walk(const std::string& path) {
    const char* names[] = {path.c_str()};
    try {
        CCorvSQLDataSet set(kDatabase, names, 1);
        std::vector<BYTE> page(Page::kSize);
        size_t chains = 0, values = 0;
        for (const auto& [id, location] : set.GetPageMap()) {
            (void)location;
            int found = 0;
            try {
                set.ReadPage(id, page.data(), &found);
            } catch (const CvAppException&) {
                continue;
            }
            if (!found) __builtin_trap();
            if (page[Page::kTypeOffset] == kTextPageType) ReadTextValues(set, id, page, &values);
            if (page[Page::kTypeOffset] != kIamPageType || chains++ >= kMaxChains) continue;
            CCorvInMemTable::PageMap map;
            std::vector<BYTE> buffer(Page::kSize);
            try {
                CCorvInMemTable::BuildTable(id, map, set, buffer.data());
            } catch (const CvAppException&) {
                // A damaged chain is refused; the other chains go on.
            }
        }
    } catch (const CvAppException&) {
        // A refused backup: every failure of the data set is an exception.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::InputFile input(data, size);
    Walk(input.Path());
    return 0;
}
