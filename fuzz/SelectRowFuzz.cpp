// One row of an audit data file's CSSE section, as the collection copies
// it: the first input byte chooses the row type (8, 13, 17 or another), the
// rest is the row. Reading its session never reads past the row; a row that
// TruncateRow accepts ends within the row limit and its text length, count
// and ids still fit it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QuietLogger.h"
#include "SelectRows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        Fuzz::SilenceLogger();
        return true;
    }();
    (void)once;
    if (size < 1 || size > kSelectRowBufferSize) return 0;
    static const uint32_t kTypes[] = {kOperationRowType, kSelectRowType, kExecuteRowType, 99};
    const uint32_t type = kTypes[data[0] % 4];
    // The row in a buffer of exactly its size, so any overread is caught.
    std::vector<uint8_t> row(data + 1, data + size);
    uint32_t length = static_cast<uint32_t>(row.size());
    uint32_t spid = 0;
    SYSTEMTIME time{};
    bool hasSession = false;
    std::string reason;
    const bool readable = ReadSelectRowSession(row.data(), length, type, spid, time, hasSession, reason);
    if (!readable && reason.empty()) abort();
    const uint32_t before = length;
    if (TruncateRow(row.data(), length, type, reason)) {
        if (length > before) abort();
        if (before > kSelectRowLimit && (type == kSelectRowType || type == kExecuteRowType)) {
            if (length > kSelectRowLimit) abort();
            uint32_t text = 0;
            std::memcpy(&text, row.data() + 21, 4);
            if (uint64_t{kSelectRowHeadSize} + text > length) abort();
            if (type == kSelectRowType) {
                uint32_t count = 0;
                std::memcpy(&count, row.data() + 25 + text, 4);
                if (uint64_t{kSelectRowHeadSize} + text + 4 + 4ull * count != length) abort();
            }
        }
    }
    return 0;
}
