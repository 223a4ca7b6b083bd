// Data pages over any bytes: the input is one 8 KB page (shorter inputs
// are padded with zeros, longer ones cut). Every slot the header names and
// every slot a page can have is read as the probes, the redo's backup pages
// and the row revisions read them: the row, its type and length, its
// variable columns, and the plausibility check of the salvage scan at each
// offset. The page promises no read outside it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ByteIo.h"
#include "QuietLogger.h"
#include "log/PageFormat.h"
#include "rows/page.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly one page, so that a read past it is one past the allocation.
    std::vector<BYTE> page(Page::kSize, 0);
    std::memcpy(page.data(), data, size < Page::kSize ? size : Page::kSize);
    const BYTE* begin = page.data();
    const BYTE* end = begin + Page::kSize;
    const uint32_t named = ByteIo::GetU16(begin + Page::kSlotCountOffset);
    const uint32_t slots = named > Page::kSize / 2 ? Page::kSize / 2 : named;
    for (uint32_t s = 0; s < slots + 4 && s <= 0xFFFF; ++s) {
        const BYTE* row = nullptr;
        GetRowFromPage(begin, static_cast<uint16_t>(s), &row);
        if (row == nullptr) continue;
        if (row < begin || row >= end) __builtin_trap();
        const uint32_t available = static_cast<uint32_t>(end - row);
        GetRowType(row);
        const uint32_t length = GetRowLength(row, available);
        if (length > available) __builtin_trap();
        GetVarColumnCount(row, available);
        GetIndexRowLength(row, ByteIo::GetU16(begin + Page::kSlotCountOffset) & 0x1FFF, available);
    }
    // The salvage scan's check at offsets the input names.
    for (size_t i = 0; i + 2 <= size && i < 64; i += 2) {
        const uint32_t offset = ByteIo::GetU16(data + i) % Page::kSize;
        CheckRowAtOffset(begin, offset, static_cast<uint16_t>(data[i] % 64));
    }
    return 0;
}
