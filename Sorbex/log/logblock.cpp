#include "log/logblock.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ByteIo.h"
#include "CvFormat.h"
#include "log/SorbexFrame.h"

namespace {

PACKAGE_HDR ReadHeader(const uint8_t* block, size_t bytesAvailable) {
    PACKAGE_HDR hdr{};
    if (block != nullptr) std::memcpy(&hdr, block, bytesAvailable < sizeof(hdr) ? bytesAvailable : sizeof(hdr));
    return hdr;
}

// A byte of the block as it reads once the stuffed bytes are back. The first
// byte of sector i is kept at offsetToNext - 1 - i until it is restored, and
// that copy stays after restoration, so this reads right before and after.
uint8_t LogicalByte(const uint8_t* block, uint32_t offsetToNext, uint32_t offset) {
    if (offset % kLogSectorSize == 0) return block[offsetToNext - 1 - offset / kLogSectorSize];
    return block[offset];
}

inline uint16_t LogicalU16(const uint8_t* block, uint32_t offsetToNext, uint32_t offset) {
    // Neither byte starts a sector (offset + 1 is neither 0 nor 1 past a
    // sector start): both are where they are.
    if ((offset + 1) % kLogSectorSize >= 2) return ByteIo::GetU16(block + offset);
    const uint8_t bytes[2] = {LogicalByte(block, offsetToNext, offset), LogicalByte(block, offsetToNext, offset + 1)};
    return ByteIo::GetU16(bytes);
}

// The common case of the slot check in few instructions per entry: true
// when each of the `count` slot entries from `entries` on (they hold no
// sector's first byte) gives a record start in [kPackageFirstRecordOffset,
// kPackageFirstRecordOffset + startSpan] whose length field holds no sector's
// first byte, and a length from kLogRecordHeaderSize to slotArrayStart -
// start. False says only that some entry needs the exact check.
bool SlotsPassQuickly(const uint8_t* block, const uint8_t* entries, uint32_t count, uint32_t startSpan,
                      uint32_t slotArrayStart) {
    const uint32_t room = slotArrayStart - kLogRecordHeaderSize;
#if defined(__SSE2__)
    if (count >= 8) {
        // Eight entries at a time, the last eight overlapping those before
        // when the count is no multiple of 8 (an entry checked twice passes
        // twice). In 16-bit lanes: start - first <= startSpan holds exactly
        // when the saturating subtraction gives 0, and so does length - header
        // <= room - start (room - start does not wrap once the start passed;
        // a length below the header wraps and fails). (start + 3) & 0x1fe is 0
        // when a byte of the length field at start + 2 starts a sector.
        const __m128i first = _mm_set1_epi16(static_cast<short>(kPackageFirstRecordOffset));
        const __m128i span = _mm_set1_epi16(static_cast<short>(startSpan));
        const __m128i three = _mm_set1_epi16(kLogRecordLengthOffset + 1);
        const __m128i sectorMask = _mm_set1_epi16(static_cast<short>((kLogSectorSize - 1) & ~1u));
        const __m128i header = _mm_set1_epi16(static_cast<short>(kLogRecordHeaderSize));
        const __m128i roomLanes = _mm_set1_epi16(static_cast<short>(room));
        const __m128i zero = _mm_setzero_si128();
        for (uint32_t n = 0;; n += 8) {
            if (n + 8 > count) n = count - 8;
            const uint8_t* at = entries + kSlotEntrySize * n;
            const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i bad =
                _mm_or_si128(_mm_subs_epu16(_mm_sub_epi16(starts, first), span),
                             _mm_cmpeq_epi16(_mm_and_si128(_mm_add_epi16(starts, three), sectorMask), zero));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(bad, zero)) != 0xffff) return false;
            // Every start lies in the record area: the length fields are read.
            __m128i lengths = zero;
            lengths = _mm_insert_epi16(lengths, ByteIo::GetU16(block + ByteIo::GetU16(at) + kLogRecordLengthOffset), 0);
            lengths = _mm_insert_epi16(lengths, ByteIo::GetU16(block + ByteIo::GetU16(at + 2) + kLogRecordLengthOffset), 1);
            lengths = _mm_insert_epi16(lengths, ByteIo::GetU16(block + ByteIo::GetU16(at + 4) + kLogRecordLengthOffset), 2);
            lengths = _mm_insert_epi16(lengths, ByteIo::GetU16(block + ByteIo::GetU16(at + 6) + kLogRecordLengthOffset), 3);
            lengths = _mm_insert_epi16(lengths, ByteIo::GetU16(block + ByteIo::GetU16(at + 8) + kLogRecordLengthOffset), 4);
            lengths = _mm_insert_epi16(lengths, ByteIo::GetU16(block + ByteIo::GetU16(at + 10) + kLogRecordLengthOffset), 5);
            lengths = _mm_insert_epi16(lengths, ByteIo::GetU16(block + ByteIo::GetU16(at + 12) + kLogRecordLengthOffset), 6);
            lengths = _mm_insert_epi16(lengths, ByteIo::GetU16(block + ByteIo::GetU16(at + 14) + kLogRecordLengthOffset), 7);
            const __m128i tooLong = _mm_subs_epu16(_mm_sub_epi16(lengths, header), _mm_sub_epi16(roomLanes, starts));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(tooLong, zero)) != 0xffff) return false;
            if (n + 8 == count) return true;
        }
    }
#endif
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t start = ByteIo::GetU16(entries + kSlotEntrySize * i);
        if (start - kPackageFirstRecordOffset > startSpan) return false;
        if ((start + kLogRecordLengthOffset + 1) % kLogSectorSize < 2) return false;
        // Unsigned: a length below the header wraps and fails too.
        if (ByteIo::GetU16(block + start + kLogRecordLengthOffset) - kLogRecordHeaderSize > room - start) return false;
    }
    return true;
}

} // namespace

const char* PackageRuleBroken(const uint8_t* block, size_t bytesAvailable, uint32_t vlfnum) {
    if (block == nullptr) return "pPack == NULL";
    if (bytesAvailable < sizeof(PACKAGE_HDR)) return "package header outside of buffer";
    const PACKAGE_HDR hdr = ReadHeader(block, bytesAvailable);
    if (hdr.version == 0) return "pPack->version == 0";
    if (hdr.NumOfRecs >= kPackageMaxRecords) return "pPack->NumOfRecs >= 2457";
    if (hdr.offsetToSlotArray >= MAX_PACKAGE_SIZE) return "pPack->offsetToSlotArray >= MAX_PACKAGE_SIZE";
    if (hdr.offsetToNext > MAX_PACKAGE_SIZE || hdr.offsetToNext % kLogSectorSize != 0)
        return "pPack->offsetToNext > MAX_PACKAGE_SIZE || pPack->offsetToNext % 512";
    if (hdr.status > 1) return "pPack->status > 1";
    if (hdr.offsetToPrev > MAX_PACKAGE_SIZE || hdr.offsetToPrev % kLogSectorSize != 0)
        return "pPack->offsetToPrev > MAX_PACKAGE_SIZE || pPack->offsetToPrev % 512";
    if (hdr.lsn.vlfNum != vlfnum) return "pPack->lsn.vlfNum != vlfnum";
    if (hdr.NumOfRecs == 0) return nullptr;

    // The slot array lies between the records and the stuffed bytes at the
    // block's end; records lie between the header and the slot array.
    const uint32_t next = hdr.offsetToNext;
    const uint32_t sectors = next / kLogSectorSize;
    const uint32_t slotArrayStart = hdr.offsetToSlotArray - kSlotEntrySize * hdr.NumOfRecs;
    if (hdr.offsetToSlotArray > next - sectors || hdr.offsetToSlotArray < kPackageFirstRecordOffset + kSlotEntrySize * hdr.NumOfRecs)
        return "slot array outside of package";
    if (next > bytesAvailable) return nullptr;
    const auto checkRecord = [&](uint32_t start) -> const char* {
        // Every record holds the fixed part that the readers take its
        // operation, transaction and flags from.
        if (start < kPackageFirstRecordOffset || start + kLogRecordHeaderSize > slotArrayStart)
            return "slot entry outside of package";
        const uint32_t length = LogicalU16(block, next, start + kLogRecordLengthOffset);
        if (length < kLogRecordHeaderSize) return "record shorter than its header";
        if (start + length > slotArrayStart) return "record runs past package";
        return nullptr;
    };
    // The common case in one pass of few instructions: a record that starts
    // in [kPackageFirstRecordOffset, slotArrayStart - kLogRecordHeaderSize],
    // whose length field holds no sector's first byte, with a length from
    // kLogRecordHeaderSize to the slot array, passes checkRecord; any other
    // record is judged by checkRecord itself, so the rule named is the same.
    const bool roomForRecord = slotArrayStart >= kPackageFirstRecordOffset + kLogRecordHeaderSize;
    const uint32_t startSpan = roomForRecord ? slotArrayStart - kPackageFirstRecordOffset - kLogRecordHeaderSize : 0;
    const auto passes = [&](uint32_t start) {
        if (!roomForRecord || start - kPackageFirstRecordOffset > startSpan) return false;
        const uint32_t at = start + kLogRecordLengthOffset;
        if ((at + 1) % kLogSectorSize < 2) return false;
        // Unsigned: a length below the header wraps and fails too.
        return ByteIo::GetU16(block + at) - kLogRecordHeaderSize <= slotArrayStart - kLogRecordHeaderSize - start;
    };
    // A slot array that holds no sector's first byte is read as it lies.
    // Entry n (from 1) lies n entries below offsetToSlotArray.
    const uint32_t firstSectorInArray = (slotArrayStart + kLogSectorSize - 1) / kLogSectorSize * kLogSectorSize;
    if (firstSectorInArray >= hdr.offsetToSlotArray) {
        if (roomForRecord && SlotsPassQuickly(block, block + slotArrayStart, hdr.NumOfRecs, startSpan, slotArrayStart))
            return nullptr;
        const uint8_t* entry = block + hdr.offsetToSlotArray;
        for (uint32_t n = hdr.NumOfRecs; n != 0; --n) {
            entry -= kSlotEntrySize;
            const uint32_t start = ByteIo::GetU16(entry);
            if (passes(start)) continue;
            if (const char* rule = checkRecord(start)) return rule;
        }
        return nullptr;
    }
    for (uint32_t n = 1; n <= hdr.NumOfRecs; ++n) {
        const uint32_t start = LogicalU16(block, next, hdr.offsetToSlotArray - kSlotEntrySize * n);
        if (passes(start)) continue;
        if (const char* rule = checkRecord(start)) return rule;
    }
    return nullptr;
}

bool ValidatePackage(const uint8_t* block, size_t bytesAvailable, uint32_t vlfnum) {
    const char* rule = PackageRuleBroken(block, bytesAvailable, vlfnum);
    if (rule == nullptr) return true;
    SbxLog(LogDebugInfo, "ValidatePackage() returning false. (%s)", rule);
    return false;
}

bool ReplaceSectorBytes(uint8_t* block, size_t bytesAvailable, uint8_t vlfParity) {
    if (block == nullptr || bytesAvailable < sizeof(PACKAGE_HDR)) return false;
    const PACKAGE_HDR hdr = ReadHeader(block, bytesAvailable);
    const uint32_t sectors = hdr.offsetToNext / kLogSectorSize;
    if (hdr.NumOfRecs == 0 || sectors == 0) return true;
    if (hdr.offsetToNext > bytesAvailable) return false;
    // Sector i's first byte and its stuffed byte, which the end of the
    // block keeps in reverse order.
    const uint8_t* stuffed = block + hdr.offsetToNext - 1;
    const auto restore = [&](uint32_t i) {
        uint8_t& first = block[i * kLogSectorSize];
        if (first == stuffed[-static_cast<ptrdiff_t>(i)]) return true;
        if (i == 0 && (first & kFirstSectorParityBit) == 0) {
            SbxLog(LogDebugInfo, "ValidateParity(), bad first sector parity");
            return false;
        }
        if (i == sectors - 1 && (first & kLastSectorParityBit) == 0) {
            SbxLog(LogDebugInfo, "ValidateParity(), bad last sector parity");
            return false;
        }
        if ((first & vlfParity) == 0) {
            SbxLog(LogDebugInfo, "ValidateParity(), bad sector vlf parity");
            return false;
        }
        first = stuffed[-static_cast<ptrdiff_t>(i)];
        return true;
    };
    if (!restore(0)) return false;
    // The sectors between the first and the last have only the VLF parity
    // to pass.
    for (uint32_t i = 1; i + 1 < sectors; ++i) {
        uint8_t& first = block[i * kLogSectorSize];
        const uint8_t original = stuffed[-static_cast<ptrdiff_t>(i)];
        if (first == original) continue;
        if ((first & vlfParity) == 0) {
            SbxLog(LogDebugInfo, "ValidateParity(), bad sector vlf parity");
            return false;
        }
        first = original;
    }
    return sectors == 1 || restore(sectors - 1);
}

std::string PackageDump(const uint8_t* block, size_t bytesAvailable) {
    const PACKAGE_HDR hdr = ReadHeader(block, bytesAvailable);
    return CvFormat("Package Dump:\n------------\n%02x,%02x,%02x,%02x,%02x,%02x,%x,%x,%x\n",
                    static_cast<unsigned>(hdr.version), static_cast<unsigned>(hdr.NumOfRecs),
                    static_cast<unsigned>(hdr.offsetToSlotArray), static_cast<unsigned>(hdr.offsetToNext),
                    static_cast<unsigned>(hdr.status), static_cast<unsigned>(hdr.offsetToPrev), hdr.lsn.vlfNum,
                    hdr.lsn.blockNum, static_cast<unsigned>(hdr.lsn.slotNum));
}

std::string BadPackageText(const uint8_t* block, size_t bytesAvailable) {
    return "Bad Package!\n" + PackageDump(block, bytesAvailable);
}

void RefuseBlock(int level, const char* text) {
    DiagPrint(level, "%s", text);
    SbxSetLastErrorMsg(text);
}

bool LoadPackage(uint8_t* buffer, size_t bytes, uint32_t vlfnum, uint8_t vlfParity) {
    // A block that lies whole in the bytes has its records checked here too.
    if (!ValidatePackage(buffer, bytes, vlfnum)) {
        RefuseBlock(LogDebugWarning, BadPackageText(buffer, bytes).c_str());
        return false;
    }
    const PACKAGE_HDR hdr = ReadHeader(buffer, bytes);
    if (hdr.offsetToNext > bytes) {
        const std::string text = CvFormat("Package length %d exceeds buffer size %d.\n", static_cast<int>(hdr.offsetToNext),
                                          static_cast<int>(bytes)) +
                                 PackageDump(buffer, bytes);
        RefuseBlock(LogDebugWarning, text.c_str());
        return false;
    }
    if (!ReplaceSectorBytes(buffer, hdr.offsetToNext, vlfParity)) {
        RefuseBlock(LogDebugError, kParityText);
        return false;
    }
    return true;
}

namespace {

// The block at `offset` as far as a restoring walk goes: 0 when it does not
// lie whole in the buffer (the walk ends quietly), -1 when it fails the block
// check (the walk ends with the debug line), 1 when it is to be restored.
int BlockForWalk(const uint8_t* buffer, size_t bytes, size_t offset, uint32_t vlfnum, PACKAGE_HDR* hdr) {
    if (offset + sizeof(PACKAGE_HDR) > bytes) return 0;
    *hdr = ReadHeader(buffer + offset, bytes - offset);
    if (hdr->offsetToNext == 0 || offset + hdr->offsetToNext > bytes) return 0;
    return ValidatePackage(buffer + offset, bytes - offset, vlfnum) ? 1 : -1;
}

} // namespace

bool ReplaceFirstByte(uint8_t* buffer, size_t bytes, size_t offset, uint32_t vlfnum, uint8_t vlfParity,
                      size_t* restoredEnd) {
    PACKAGE_HDR hdr;
    for (;;) {
        if (restoredEnd != nullptr) *restoredEnd = offset;
        const int state = BlockForWalk(buffer, bytes, offset, vlfnum, &hdr);
        if (state < 0) SbxLog(LogDebugInfo, "CVlog::ReplaceFirstByte(), ValidatePackage() failed, EOF");
        if (state <= 0) return true;
        if (!ReplaceSectorBytes(buffer + offset, hdr.offsetToNext, vlfParity)) return false;
        offset += hdr.offsetToNext;
    }
}

bool ReplaceFirstByteReverse(uint8_t* buffer, size_t bytes, size_t offset, uint32_t vlfnum, uint8_t vlfParity) {
    PACKAGE_HDR hdr;
    for (;;) {
        const int state = BlockForWalk(buffer, bytes, offset, vlfnum, &hdr);
        if (state < 0) SbxLog(LogDebugInfo, "CVlog::ReplaceFirstByteReverse(), ValidatePackage() failed, EOF");
        if (state <= 0) return true;
        if (!ReplaceSectorBytes(buffer + offset, hdr.offsetToNext, vlfParity)) return false;
        if (hdr.offsetToPrev == 0 || hdr.offsetToPrev > offset) return true;
        offset -= hdr.offsetToPrev;
    }
}

bool RecordDateTime(const uint8_t* record, uint32_t offset, uint8_t dateTime[8]) {
    if (RecordLength(record) < offset + 8u) return false;
    std::memcpy(dateTime, record + offset, 8);
    return true;
}
