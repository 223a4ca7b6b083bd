// The backup data set over any file: its sets filed and ordered, the pages
// of the newest full backup and its differentials mapped, every mapped page
// read again with its torn-page check, and the IAM chain of every IAM page
// followed into a page map, however its rows, bitmaps and next-page links
// are damaged.
#include <cstdint>
#include <vector>

#include "CvException.h"
#include "FuzzSupport.h"
#include "PageFormat.h"
#include "QuietLogger.h"
#include "dataset.h"
#include "inmemtable.h"

namespace {

constexpr const char* kDatabase = "T";
constexpr uint8_t kIamPageType = 10;
constexpr size_t kMaxChains = 64;

void Walk(const std::string& path) {
    const char* names[] = {path.c_str()};
    try {
        CCorvSQLDataSet set(kDatabase, names, 1);
        std::vector<BYTE> page(Page::kSize);
        size_t chains = 0;
        for (const auto& [id, location] : set.GetPageMap()) {
            (void)location;
            int found = 0;
            try {
                set.ReadPage(id, page.data(), &found);
            } catch (const CvAppException&) {
                continue;
            }
            if (!found) __builtin_trap();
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
