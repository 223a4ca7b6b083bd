// Log block validation over any bytes: the input is a VLF's sequence number
// (u32), its parity byte, then the bytes of a buffer whose first block is
// checked, restored and walked record by record; then the walks that
// restore the blocks following one another, forward from the start and
// backward from the last sector.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "QuietLogger.h"
#include "log/logblock.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint32_t vlfnum = ByteIo::GetU32(data);
    const uint8_t parity = data[4];
    // Each use gets a copy of exactly the input's length, so that a read
    // past its end is one past the allocation.
    const std::vector<uint8_t> original(data + 5, data + size);
    const size_t bytes = original.size();

    PackageRuleBroken(original.data(), bytes, vlfnum);
    PackageDump(original.data(), bytes);
    BadPackageText(original.data(), bytes);

    std::vector<uint8_t> block = original;
    if (LoadPackage(block.data(), bytes, vlfnum, parity)) {
        for (uint32_t n = 1; n <= kPackageMaxRecords + 1; ++n) {
            const uint8_t* record = PackageRecord(block.data(), n);
            if (!record) break;
            if (record < block.data() || record >= block.data() + bytes) __builtin_trap();
            RecordLength(record);
            RecordOpcode(record);
            RecordXactId(record);
            RecordPrevLsn(record);
            uint8_t time[8];
            RecordDateTime(record, kLogRecordTimeOffset, time);
            RecordDateTime(record, kBeginXactTimeOffset, time);
        }
    }

    block = original;
    ReplaceSectorBytes(block.data(), bytes, parity);
    block = original;
    ReplaceFirstByte(block.data(), bytes, 0, vlfnum, parity);
    if (bytes >= kLogSectorSize) {
        block = original;
        ReplaceFirstByteReverse(block.data(), bytes, (bytes - 1) / kLogSectorSize * kLogSectorSize, vlfnum, parity);
    }
    return 0;
}
