// The import's row readers over any row: the first input byte chooses the
// row type (its low five bits) and the push file's major version (bit 5:
// version 1, else 2); the rest is the row, in a buffer of exactly its size,
// so that any read past it shows. A row the check accepts is then read as
// its handler reads it: its fields, the compound values, the binary record
// with its object ids.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ImportRowFormat.h"
#include "ImportRowReader.h"
#include "QuietLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::SilenceLogger();
    if (size < 1) return 0;
    const uint32_t type = data[0] & 0x1f;
    const int major = (data[0] & 0x20) ? 1 : 2;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    std::unique_ptr<unsigned char[]> row(new unsigned char[length ? length : 1]);
    if (length) std::memcpy(row.get(), data + 1, length);
    if (ImportRow::Check(type, major, row.get(), length)) return 0;
    if (major == 2 && (type == ImportRow::kSelect || type == ImportRow::kExecute)) {
        ImportRow::ActivityRecord record;
        if (ImportRow::ReadActivityRecord(row.get(), length, type, record)) __builtin_trap();  // Check accepted it
        volatile uint64_t sum = 0;
        for (uint32_t i = 0; i < record.objectCount; ++i) sum = sum + record.ObjectId(i);
        for (uint32_t i = 0; i < record.textLength; ++i) sum = sum + static_cast<unsigned char>(record.text[i]);
        return 0;
    }
    std::vector<const char*> fields;
    if (!ImportRow::SplitFields(row.get(), length, fields)) return 0;
    int32_t parts[3];
    for (const char* f : fields) {
        ImportRow::ParseCompound(f, ':', 2, parts);
        ImportRow::ParseCompound(f, ':', 3, parts);
        ImportRow::ParseCompound(f, '.', 3, parts);
        volatile size_t n = ImportRow::EscapeKeyPart(f).size();
        (void)n;
    }
    return 0;
}
