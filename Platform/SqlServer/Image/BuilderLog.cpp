// The builder's log: log blocks and their records, the VLFs they fill and
// the kept-log file of written-over VLF uses.
#include "Builder.h"

namespace SqlStandin {
namespace Image {
namespace Build {

uint32_t Builder::BlockSizeFor(size_t recordBytes, size_t records) {
    const size_t need = L::kBlockHeaderSize + recordBytes + records * L::kSlotEntrySize;
    size_t size = RoundUp(need, L::kSectorSize);
    while (need + size / L::kSectorSize > size) size += L::kSectorSize;
    return static_cast<uint32_t>(size);
}

bool Builder::UseVlf(size_t index) {
    if (index >= m_vlfs.size())
        return Fail(m_vlfs.empty() ? "no VLF declared (vlf size=...)" : "the log is full: add VLFs (vlf size=...)");
    VlfState& v = m_vlfs[index];
    // With VLFs added before the run's lines the log would have taken one
    // of them here.
    if (v.used) m_growth.blocked = true;
    if (v.used) {
        // Reused: the log of its last use is written over. A log backup
        // that holds part of it keeps its bytes.
        size_t u = m_uses.size();
        while (u-- > 0 && m_uses[u].vlf != index) {}
        VlfUse& old = m_uses[u];
        old.overwritten = true;
        old.usedEnd = v.usedEnd;
        const bool backedUp = std::any_of(m_cuts.begin(), m_cuts.end(), [&](const Cut& c) {
            return c.type == 'L' && c.use >= static_cast<int>(u);
        });
        if (backedUp && v.usedEnd > L::kVlfHeaderArea &&
            !KeepUse(old, v.offset + L::kVlfHeaderArea, v.usedEnd - L::kVlfHeaderArea))
            return false;
        v.parity ^= L::kParityMask;
    } else {
        v.parity = v.declaredParity;
    }
    v.used = true;
    v.seq = m_nextSeq++;
    v.blocks = 0;
    v.usedEnd = 0;
    m_uses.push_back({index, v.seq, false, 0, 0, 0});
    m_cur = static_cast<int>(index);
    m_vlfBuf.assign(v.size, 0);
    m_nextOffset = L::kVlfHeaderArea;
    m_vlfWritten = L::kVlfHeaderArea;
    m_prevBlockSize = 0;
    return true;
}

// The bytes of a use about to be written over, from the log file to the
// end of the kept-log file, which each build writes anew: the file named
// by the options, else one without a name in the output folder.
bool Builder::KeepUse(VlfUse& use, uint64_t from, uint32_t size) {
    if (m_keptFd < 0) {
        const std::string& path = m_options.keptLogPath;
        if (!path.empty()) {
            m_keptFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } else {
            m_keptFd = ::open(m_options.outputDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (m_keptFd < 0) {
                std::string name = (std::filesystem::path(m_options.outputDir) / ".kept-log-XXXXXX").string();
                m_keptFd = ::mkostemp(name.data(), O_CLOEXEC);
                if (m_keptFd >= 0) ::unlink(name.c_str());
            }
        }
        if (m_keptFd < 0)
            return Fail("cannot make the kept-log file" + (path.empty() ? std::string() : " " + path) + ": " +
                        std::strerror(errno));
        m_keptEnd = 0;
    }
    std::vector<uint8_t> bytes(size);
    if (!PRead(from, bytes.data(), bytes.size())) return false;
    if (!Standin::WriteAllAt(m_keptFd, bytes.data(), bytes.size(), m_keptEnd))
        return Fail(std::string("cannot write the kept-log file: ") + std::strerror(errno));
    use.keptAt = m_keptEnd;
    use.keptSize = size;
    m_keptEnd += size;
    return true;
}

bool Builder::ReadKept(const VlfUse& use, uint32_t vlfOffset, uint8_t* buf, size_t size) {
    const uint64_t at = vlfOffset - static_cast<uint64_t>(L::kVlfHeaderArea);
    if (m_keptFd < 0 || at + size > use.keptSize || !Standin::ReadExactAt(m_keptFd, buf, size, use.keptAt + at)) {
        m_err = std::string("cannot read the kept-log file: ") + (errno ? std::strerror(errno) : "short");
        return false;
    }
    return true;
}

// Writes the current VLF's blocks not yet in the file: a block is never
// changed once it is cut. The header area is written with the other
// headers at the end.
bool Builder::WriteVlfBuffer() {
    if (m_cur < 0) return true;
    const VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
    const uint32_t from = std::max<uint32_t>(m_vlfWritten, static_cast<uint32_t>(L::kVlfHeaderArea));
    if (v.usedEnd <= from) return true;
    if (!PWrite(v.offset + from, m_vlfBuf.data() + from, v.usedEnd - from)) return false;
    m_vlfWritten = v.usedEnd;
    return true;
}

// Fills the rest of the current VLF with one block without records, as the
// server does, so a reader walking the VLF's blocks reaches its end.
bool Builder::CloseVlf() {
    VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
    const uint32_t rest = v.size - m_nextOffset;
    if (rest >= L::kSectorSize) {
        const Lsn lsn{v.seq, m_nextOffset / static_cast<uint32_t>(L::kSectorSize), L::kFirstSlot};
        Serialize(m_vlfBuf.data() + m_nextOffset, rest, {}, {}, lsn, m_prevBlockSize, v.parity);
        // A backup cut just before this block ends where it starts: the
        // next backup then begins with it, and the chain has no gap.
        ResolveCuts(lsn);
        ManifestBlock mb;
        mb.ordinal = static_cast<uint32_t>(m_manifest.blocks.size() + 1);
        mb.lsn = lsn;
        mb.vlfIndex = static_cast<uint32_t>(m_cur + 1);
        mb.fileOffset = v.offset + m_nextOffset;
        mb.size = static_cast<uint16_t>(rest);
        mb.slotArray = L::kBlockHeaderSize;
        mb.prev = m_prevBlockSize;
        mb.sectors = static_cast<uint16_t>(rest / L::kSectorSize);
        m_manifest.blocks.push_back(mb);
        ++v.blocks;
        m_nextOffset = v.size;
        v.usedEnd = v.size;
        m_blockBytes += rest;
    }
    return WriteVlfBuffer();
}

// Makes sure the next block, of blockSize bytes, can start in the current VLF.
bool Builder::EnsureVlf(uint32_t blockSize) {
    if (m_cur < 0) return UseVlf(0);
    if (m_nextOffset + static_cast<uint64_t>(blockSize) <= m_vlfs[static_cast<size_t>(m_cur)].size) return true;
    if (!CloseVlf()) return false;
    if (NextVlf() == m_vlfs.size()) GrowFullLog();
    return UseVlf(NextVlf());
}

Lsn Builder::NewVlfCreateLsn() const {
    if (m_cur < 0) return Lsn{};
    return m_manifest.records.empty() ? NextPositionLsn() : m_manifest.records.back().lsn;
}

// A full log takes a VLF of the growth's: the one a line before the run's
// lines would have added. Such a line leaves the log as it was until the
// log fills (it takes a VLF never used only after those declared before
// it, and none is reused on the way), so the VLF and the blocks in it are
// the same added here.
void Builder::GrowFullLog() {
    LogGrowth& g = m_growth;
    if (!g.size || !g.placed || g.blocked || g.grown >= g.most || m_vlfs.empty()) return;
    VlfState v;
    v.offset = m_vlfs.back().offset + m_vlfs.back().size;
    v.size = g.size;
    v.createLsn = g.created;
    m_vlfs.push_back(v);
    ++g.grown;
}

void Builder::RenumberFrom(int first, int by) {
    auto shiftTail = [&](auto& list) {
        for (auto it = list.rbegin(); it != list.rend() && it->line >= first; ++it) it->line += by;
    };
    shiftTail(m_manifest.records);
    shiftTail(m_manifest.rowOps);
    shiftTail(m_manifest.blobs);
    shiftTail(m_manifest.ddl);
    auto shift = [&](int& line) {
        if (line >= first) line += by;
    };
    for (auto& [name, t] : m_tables) shift(t.line);
    for (auto& [number, spec] : m_pages) shift(spec.line);
    for (Cut& c : m_cuts) shift(c.line);
    for (DamageSpec& d : m_damages) shift(d.line);
}

// The VLF the log goes on in when the current one is full: the first one
// never used, else the oldest in the log once it is inactive, as SQL
// Server's log wraps to the start of the file and, after a growth, takes
// the new VLFs first and then the lowest sequence number; the VLFs' count
// when there is none (the log is full).
size_t Builder::NextVlf() const {
    for (size_t i = 0; i < m_vlfs.size(); ++i)
        if (!m_vlfs[i].used) return i;
    size_t oldest = m_vlfs.size();
    for (size_t i = 0; i < m_vlfs.size(); ++i)
        if (static_cast<int>(i) != m_cur && (oldest == m_vlfs.size() || m_vlfs[i].seq < m_vlfs[oldest].seq)) oldest = i;
    return oldest < m_vlfs.size() && m_vlfs[oldest].seq < m_truncSeq ? oldest : m_vlfs.size();
}

bool Builder::Reserve(size_t bytes, size_t records) {
    if (m_blockActive) {
        const uint32_t size = BlockSizeFor(m_blockRecords.size() + bytes, m_blockSlots.size() + records);
        if (size <= L::kMaxBlockSize && m_blockOffset + size <= m_vlfs[static_cast<size_t>(m_cur)].size &&
            m_blockSlots.size() + records < L::kRecordCountLimit)
            return true;
        if (!Flush()) return false;
    }
    return EnsureVlf(std::min<uint32_t>(BlockSizeFor(bytes, records), L::kMaxBlockSize));
}

bool Builder::AddRecord(uint8_t op, uint8_t context, const XactId& xact, const Lsn& prev, uint16_t flags,
                        const std::vector<uint8_t>& body, ManifestRecord rec, Lsn& lsn) {
    const size_t length = RoundUp(L::kRecBody + body.size(), L::kRecordAlignment);
    if (BlockSizeFor(length, 1) > L::kMaxBlockSize)
        return Fail("a record of " + std::to_string(length) + " bytes does not fit in a log block");
    if (m_blockActive) {
        const uint32_t size = BlockSizeFor(m_blockRecords.size() + length, m_blockSlots.size() + 1);
        if (size > L::kMaxBlockSize || m_blockOffset + size > m_vlfs[static_cast<size_t>(m_cur)].size ||
            m_blockSlots.size() + 1 >= L::kRecordCountLimit)
            if (!Flush()) return false;
    }
    if (!m_blockActive) {
        if (!EnsureVlf(BlockSizeFor(length, 1))) return false;
        const VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
        m_blockActive = true;
        m_blockOffset = m_nextOffset;
        m_blockLsn = {v.seq, m_nextOffset / static_cast<uint32_t>(L::kSectorSize), L::kFirstSlot};
        m_blockRecords.clear();
        m_blockRecords.reserve(L::kMaxBlockSize);
        m_blockSlots.clear();
        m_blockFirstRecord = m_manifest.records.size();
        ResolveCuts(m_blockLsn);
    }
    const uint16_t offset = static_cast<uint16_t>(L::kBlockHeaderSize + m_blockRecords.size());
    m_blockSlots.push_back(offset);
    lsn = {m_blockLsn.seq, m_blockLsn.block, static_cast<uint16_t>(m_blockSlots.size())};
    const size_t at = m_blockRecords.size();
    m_blockRecords.resize(at + length, 0);
    uint8_t* r = m_blockRecords.data() + at;
    Standin::PutU16(r + L::kRecLength, static_cast<uint16_t>(length));
    PutLsn(r + L::kRecPrevLsn, prev);
    r[L::kRecOperation] = op;
    r[L::kRecContext] = context;
    Standin::PutU32(r + L::kRecXactLow, xact.low);
    Standin::PutU16(r + L::kRecXactHigh, xact.high);
    Standin::PutU16(r + L::kRecFlags, flags);
    if (!body.empty()) std::memcpy(r + L::kRecBody, body.data(), body.size());

    rec.lsn = lsn;
    rec.prev = prev;
    rec.op = op;
    rec.context = context;
    rec.xact = xact;
    rec.flags = flags;
    rec.length = static_cast<uint16_t>(length);
    rec.bodyLength = static_cast<uint16_t>(body.size());
    rec.line = m_line ? m_line->number : 0;
    rec.fileOffset = m_vlfs[static_cast<size_t>(m_cur)].offset + m_blockOffset + offset;
    m_manifest.records.push_back(std::move(rec));
    return true;
}

void Builder::Serialize(uint8_t* dst, uint32_t size, const std::vector<uint8_t>& records,
                        const std::vector<uint16_t>& slots, const Lsn& lsn, uint16_t prev, uint8_t parity) {
    std::memset(dst, 0, size);
    const uint16_t slotArray = static_cast<uint16_t>(L::kBlockHeaderSize + records.size() +
                                                     slots.size() * L::kSlotEntrySize);
    Standin::PutU16(dst + L::kBlockVersion, L::kBlockVersionValue);
    Standin::PutU16(dst + L::kBlockRecordCount, static_cast<uint16_t>(slots.size()));
    Standin::PutU16(dst + L::kBlockSlotArray, slotArray);
    Standin::PutU16(dst + L::kBlockNext, static_cast<uint16_t>(size));
    Standin::PutU16(dst + L::kBlockStatus, L::kBlockStatusWritten);
    Standin::PutU16(dst + L::kBlockPrev, prev);
    PutLsn(dst + L::kBlockLsn, lsn);
    if (!records.empty()) std::memcpy(dst + L::kBlockHeaderSize, records.data(), records.size());
    for (size_t n = 1; n <= slots.size(); ++n) Standin::PutU16(dst + slotArray - L::kSlotEntrySize * n, slots[n - 1]);
    // Sector parity: each sector's first byte moves to the stuffed bytes at
    // the block's end and the parity byte takes its place.
    const uint32_t sectors = size / static_cast<uint32_t>(L::kSectorSize);
    for (uint32_t i = 0; i < sectors; ++i) {
        dst[size - 1 - i] = dst[i * L::kSectorSize];
        uint8_t p = parity;
        if (i == 0) p |= L::kSectorFirstBit;
        if (i == sectors - 1) p |= L::kSectorLastBit;
        dst[i * L::kSectorSize] = p;
    }
}

bool Builder::Flush() {
    if (!m_blockActive) return true;
    VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
    const uint32_t size = BlockSizeFor(m_blockRecords.size(), m_blockSlots.size());
    Serialize(m_vlfBuf.data() + m_blockOffset, size, m_blockRecords, m_blockSlots, m_blockLsn, m_prevBlockSize,
              v.parity);
    ManifestBlock mb;
    mb.ordinal = static_cast<uint32_t>(m_manifest.blocks.size() + 1);
    mb.lsn = m_blockLsn;
    mb.vlfIndex = static_cast<uint32_t>(m_cur + 1);
    mb.fileOffset = v.offset + m_blockOffset;
    mb.size = static_cast<uint16_t>(size);
    mb.records = static_cast<uint16_t>(m_blockSlots.size());
    mb.slotArray = static_cast<uint16_t>(L::kBlockHeaderSize + m_blockRecords.size() +
                                         m_blockSlots.size() * L::kSlotEntrySize);
    mb.prev = m_prevBlockSize;
    mb.sectors = static_cast<uint16_t>(size / L::kSectorSize);
    m_manifest.blocks.push_back(mb);
    for (size_t i = m_blockFirstRecord; i < m_manifest.records.size(); ++i) m_manifest.records[i].block = mb.ordinal;
    ++v.blocks;
    m_prevBlockSize = static_cast<uint16_t>(size);
    m_nextOffset = m_blockOffset + size;
    v.usedEnd = m_nextOffset;
    m_blockBytes += size;
    m_blockActive = false;
    return true;
}

// The LSN of the next block the log would get.
Lsn Builder::NextPositionLsn() const {
    if (m_cur < 0) return {m_nextSeq, L::kVlfFirstBlock, L::kFirstSlot};
    const VlfState& v = m_vlfs[static_cast<size_t>(m_cur)];
    if (m_nextOffset + L::kSectorSize > v.size && NextVlf() < m_vlfs.size())
        return {m_nextSeq, L::kVlfFirstBlock, L::kFirstSlot};
    return {v.seq, m_nextOffset / static_cast<uint32_t>(L::kSectorSize), L::kFirstSlot};
}


bool Builder::PRead(uint64_t offset, void* buf, size_t size) {
    if (!Standin::ReadExactAt(m_logFd, buf, size, offset)) {
        m_err = "cannot read " + m_logPath + ": " + (errno ? std::strerror(errno) : "end of file");
        return false;
    }
    return true;
}

bool Builder::PWrite(uint64_t offset, const void* buf, size_t size) {
    if (!Standin::WriteAllAt(m_logFd, buf, size, offset)) {
        m_err = "cannot write " + m_logPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace Build
}  // namespace Image
}  // namespace SqlStandin
