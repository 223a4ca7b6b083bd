// A small, strict reader of the log files and blocks the image builder
// writes, for its tests: it checks every rule a log reader relies on
// (VLF headers, block headers, exact sector parity bytes, stuffed bytes,
// the slot array against the records' own lengths) and hands back the
// blocks and records it found, so the tests compare them with the manifest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "LogLayout.h"
#include "PageLayout.h"

namespace ImageTest {

namespace L = SqlStandin::Image::LogLayout;
using SqlStandin::Image::Lsn;

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t U32(const uint8_t* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
inline uint64_t U64(const uint8_t* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }
inline Lsn LsnAt(const uint8_t* p) { return {U32(p), U32(p + 4), U16(p + 8)}; }

struct WalkedVlf {
    uint64_t offset = 0;
    uint32_t size = 0, seq = 0;
    uint8_t parity = 0;
    uint16_t status = 0;
};

struct WalkedBlock {
    uint64_t fileOffset = 0;
    Lsn lsn;
    uint16_t size = 0, records = 0, slotArray = 0, prev = 0;
    std::vector<uint8_t> restored;  // the block with its stuffed bytes put back
};

struct WalkedRecord {
    Lsn lsn;
    uint64_t fileOffset = 0;
    std::vector<uint8_t> bytes;
};

struct LogWalk {
    std::vector<WalkedVlf> vlfs;
    std::vector<WalkedBlock> blocks;
    std::vector<WalkedRecord> records;
    std::string error;  // empty when every rule held
};

// Walks the blocks in data[0, size) of one VLF. firstBlock is the block
// number of data[0]; base its offset in the file; firstPrev the expected
// offsetToPrev of the first block (-1: not checked). Blocks end at the end
// of the data, at a block without records, or (when stopAtZeros) at a
// sector that was never written or, after the first block, that an
// earlier use of the VLF wrote (its parity byte carries the other parity;
// a first block of the other parity is damage).
inline bool WalkBlocks(const uint8_t* data, size_t size, uint64_t base, uint32_t seq, uint8_t parity,
                       uint32_t firstBlock, int firstPrev, bool stopAtZeros, LogWalk& out) {
    size_t pos = 0;
    int expectPrev = firstPrev;
    auto fail = [&](const std::string& why) {
        out.error = "block at " + std::to_string(base + pos) + ": " + why;
        return false;
    };
    while (pos + L::kSectorSize <= size) {
        const uint8_t* b = data + pos;
        if (stopAtZeros && U16(b) == 0 && U16(b + L::kBlockNext) == 0) return true;
        if (stopAtZeros && pos > 0 && (b[0] & L::kParityMask) == (parity ^ L::kParityMask)) return true;
        WalkedBlock wb;
        wb.fileOffset = base + pos;
        wb.records = U16(b + L::kBlockRecordCount);
        wb.slotArray = U16(b + L::kBlockSlotArray);
        wb.size = U16(b + L::kBlockNext);
        wb.prev = U16(b + L::kBlockPrev);
        wb.lsn = LsnAt(b + L::kBlockLsn);
        if (wb.size == 0 || wb.size % L::kSectorSize || wb.size > L::kMaxBlockSize || pos + wb.size > size)
            return fail("bad offsetToNext " + std::to_string(wb.size));
        if (U16(b + L::kBlockStatus) != L::kBlockStatusWritten) return fail("status not 1");
        if (expectPrev >= 0 && wb.prev != expectPrev) return fail("offsetToPrev " + std::to_string(wb.prev));
        if (wb.lsn.seq != seq) return fail("another VLF's sequence number");
        if (wb.lsn.block != firstBlock + pos / L::kSectorSize) return fail("block number " + std::to_string(wb.lsn.block));
        if (wb.lsn.slot != L::kFirstSlot) return fail("first slot not 1");
        if (wb.records >= L::kRecordCountLimit) return fail("record count");
        const uint32_t sectors = wb.size / L::kSectorSize;
        if (wb.slotArray > wb.size - sectors || wb.slotArray < L::kBlockHeaderSize + 2 * wb.records)
            return fail("slot array outside the records' room");
        // Every sector's first byte is exactly the parity byte.
        wb.restored.assign(b, b + wb.size);
        for (uint32_t i = 0; i < sectors; ++i) {
            uint8_t expect = parity;
            if (i == 0) expect |= L::kSectorFirstBit;
            if (i + 1 == sectors) expect |= L::kSectorLastBit;
            if (b[i * L::kSectorSize] != expect) return fail("parity byte of sector " + std::to_string(i));
            wb.restored[i * L::kSectorSize] = b[wb.size - 1 - i];
        }
        if (U16(wb.restored.data() + L::kBlockVersion) != L::kBlockVersionValue) return fail("version");
        // The slot array points at the records, which follow one another.
        size_t expect = L::kBlockHeaderSize;
        const size_t recordsEnd = wb.slotArray - L::kSlotEntrySize * wb.records;
        for (uint16_t n = 1; n <= wb.records; ++n) {
            const uint16_t at = U16(wb.restored.data() + wb.slotArray - L::kSlotEntrySize * n);
            if (at != expect) return fail("slot " + std::to_string(n) + " points at " + std::to_string(at));
            const uint16_t len = U16(wb.restored.data() + at + L::kRecLength);
            if (len < L::kRecBody || len % L::kRecordAlignment || at + len > recordsEnd)
                return fail("record " + std::to_string(n) + " length " + std::to_string(len));
            WalkedRecord r;
            r.lsn = {seq, wb.lsn.block, n};
            r.fileOffset = wb.fileOffset + at;
            r.bytes.assign(wb.restored.begin() + at, wb.restored.begin() + at + len);
            out.records.push_back(std::move(r));
            expect += len;
        }
        if (expect != recordsEnd) return fail("bytes between the last record and the slot array");
        const bool filler = wb.records == 0;
        expectPrev = wb.size;
        pos += wb.size;
        out.blocks.push_back(std::move(wb));
        if (filler) {
            if (pos != size) return fail("a block without records before the end of the VLF");
            return true;
        }
    }
    if (pos != size && !stopAtZeros) return fail("data ends inside a block");
    return true;
}

// Walks a whole log file: its file header page, every VLF header, the
// blocks of every used VLF in log order (by sequence number, as a log that
// wrapped has them).
inline LogWalk WalkLogFile(const std::vector<uint8_t>& file) {
    namespace P = SqlStandin::Image::PageLayout;
    LogWalk out;
    if (file.size() < L::kFirstVlfOffset || file[P::kHeaderVersion] != 1 || file[P::kType] != P::kTypeFileHeader) {
        out.error = "no file header page";
        return out;
    }
    uint64_t off = L::kFirstVlfOffset;
    while (off + L::kSectorSize <= file.size()) {
        const uint8_t* h = file.data() + off;
        WalkedVlf v;
        v.offset = off;
        v.parity = h[L::kVlfParity];
        v.status = U16(h + L::kVlfStatus);
        v.seq = U32(h + L::kVlfSequence);
        v.size = U32(h + L::kVlfSize);
        if (h[L::kVlfMagic] != L::kVlfMagicByte || (v.status != 1 && v.status != 2) || v.size == 0 ||
            off + v.size > file.size() || U64(h + L::kVlfFileOffset) != off) {
            out.error = "bad VLF header at " + std::to_string(off);
            return out;
        }
        out.vlfs.push_back(v);
        off += v.size;
    }
    if (off != file.size()) {
        out.error = "the file does not end at a VLF's end";
        return out;
    }
    std::vector<const WalkedVlf*> order;
    for (const WalkedVlf& v : out.vlfs)
        if (v.parity != 0) order.push_back(&v);
    std::stable_sort(order.begin(), order.end(), [](const WalkedVlf* a, const WalkedVlf* b) { return a->seq < b->seq; });
    for (const WalkedVlf* v : order)
        if (!WalkBlocks(file.data() + v->offset + L::kVlfHeaderArea, v->size - L::kVlfHeaderArea,
                        v->offset + L::kVlfHeaderArea, v->seq, v->parity, L::kVlfFirstBlock, 0, true, out))
            break;
    return out;
}

}  // namespace ImageTest
