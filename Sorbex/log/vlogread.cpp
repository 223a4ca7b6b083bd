// Reading the log blocks and records of a virtual log: chunks of a VLF into
// the read buffer, blocks along offsetToNext and offsetToPrev, records by the
// slot array, across VLFs in both directions, and positioning by LSN and by
// byte offset.
#include <cinttypes>
#include <cstring>

#include "CvFormat.h"
#include "log/SorbexFrame.h"
#include "log/SqlDateTime.h"
#include "log/logblock.h"
#include "log/vlog.h"

namespace {

constexpr char kMissingTransactions[] =
    "Required transactions are missing from the virtual log. You may need to attach to the on-line log, and/or "
    "additional log backup files.";

// Copies the header out with memcpy, so the offset needs no alignment and the copy outlives a
// later read into the buffer. No buffer length is known here: the caller has to make sure that a
// whole header lies at the offset.
PACKAGE_HDR HeaderAt(const uint8_t* buffer, uint32_t offset) {
    PACKAGE_HDR hdr;
    std::memcpy(&hdr, buffer + offset, sizeof(hdr));
    return hdr;
}

} // namespace

// Null while the index lies outside the table, which callers treat as having no position. The
// pointer leads into m_vlfs and holds only as long as that table is not rebuilt.
const VLF_ENTRY* CVlog::CurrentVlf() const {
    if (m_ctx.vlf < 0 || static_cast<size_t>(m_ctx.vlf) >= m_vlfs.size()) return nullptr;
    return &m_vlfs[m_ctx.vlf];
}

// Finds the file offset, within this copy, at which the next entry's copy of the same VLF takes
// over. If this copy begins at block 0x10 and the next at 0x50, that is 0x40 sectors behind this
// copy's start. On false, *at is left as it was; on true it may still lie beyond the end of this
// copy.
bool CVlog::LaterCopyStart(int32_t index, uint64_t* at) const {
    if (static_cast<size_t>(index) + 1 >= m_vlfs.size()) return false;
    // Two backups that both hold some blocks of one VLF: the later copy
    // gives those blocks, as positioning by LSN takes them from it too.
    const VLF_ENTRY& vlf = m_vlfs[static_cast<size_t>(index)];
    const VLF_ENTRY& next = m_vlfs[static_cast<size_t>(index) + 1];
    // The block numbers are unsigned, so the subtraction below holds only because a next copy that
    // starts earlier is turned away here.
    if (next.vlfLsn.vlfNum != vlf.vlfLsn.vlfNum || !IsBackupCopy(vlf) || !IsBackupCopy(next) ||
        next.vlfLsn.blockNum < vlf.vlfLsn.blockNum)
        return false;
    *at = vlf.fileOffset + static_cast<uint64_t>(next.vlfLsn.blockNum - vlf.vlfLsn.blockNum) * kLogSectorSize;
    return true;
}

// Gives the exclusive end of what may be read from this entry: its own end or the start of the
// later copy, whichever comes first. When both copies begin with the same block, the result equals
// fileOffset and nothing is read from the earlier one. The index is not checked.
uint64_t CVlog::VlfReadEnd(int32_t index) const {
    const VLF_ENTRY& vlf = m_vlfs[static_cast<size_t>(index)];
    const uint64_t end = vlf.fileOffset + vlf.size;
    uint64_t at = 0;
    return LaterCopyStart(index, &at) && at < end ? at : end;
}

IFileProxy* CVlog::VlfProxy(const VLF_ENTRY& vlf) const {
    if (vlf.file < 0 || static_cast<size_t>(vlf.file) >= m_files.size()) return nullptr;
    return m_files[vlf.file].proxy;
}

uint32_t CVlog::VlfFileNumber(const VLF_ENTRY& vlf) const {
    if (vlf.file < 0 || static_cast<size_t>(vlf.file) >= m_files.size()) return 0;
    return static_cast<uint32_t>(m_files[vlf.file].id);
}

// pPack is only a flag; the block itself is found through bufferOffset. The pointer leads into the
// read buffer, so a caller that loads the buffer again must copy the header first, as
// GetPrevPackage_internal does.
const PACKAGE_HDR* CVlog::CurrentPackage() const {
    if (!m_ctx.chain_ctx.pPack) return nullptr;
    return reinterpret_cast<const PACKAGE_HDR*>(m_readBuffer.get() + m_ctx.bufferOffset);
}

// Turns a stored buffer offset into a pointer, and gives null for kNoRecord or an offset behind
// the bytes last read.
const uint8_t* CVlog::RecordAt(uint32_t bufferOffset) const {
    if (bufferOffset == kNoRecord || bufferOffset >= m_ctx.bytesInBuffer) return nullptr;
    return m_readBuffer.get() + bufferOffset;
}

bool CVlog::IsBeforeStart(const LSN& lsn) const {
    // No LSN is below the null LSN, so a log without a start has none before it.
    return CompareLsn(lsn, m_startLogLsn) < 0;
}

// Block numbers count sectors. In a copy that is not a backup, block 0x18 lies 0x18 sectors into
// the VLF; in a backup whose first stored block is 0x10 it lies 8 sectors in. Neither the VLF
// number nor the upper end is checked here; false means that the block comes before the backup's
// first one.
bool CVlog::BlockOffsetInVlf(const VLF_ENTRY& vlf, const LSN& lsn, uint64_t* offset) const {
    if (!IsBackupCopy(vlf)) {
        *offset = static_cast<uint64_t>(lsn.blockNum) * kLogSectorSize;
        return true;
    }
    // A backup holds the VLF from its first stored block on.
    if (lsn.blockNum < vlf.vlfLsn.blockNum) return false;
    *offset = static_cast<uint64_t>(lsn.blockNum - vlf.vlfLsn.blockNum) * kLogSectorSize;
    return true;
}

void CVlog::ClearReadContext() {
    m_ctx = READ_CONTEXT{};
    // Offset 0 would be a place in the buffer, so the absence of a record needs its own value.
    m_ctx.chain_ctx.pCurrRecord = kNoRecord;
}

void CVlog::ResetReadContext() {
    ClearReadContext();
    m_ctx.vlf = 0;
}

// Only sets the position and reads nothing: the old context is dropped, and the next block read
// loads a chunk at fileOffset. The offset counts from the start of the VLF, and 0 stands for its
// first block. A bad index returns 0 and leaves the context untouched.
int CVlog::PositionAtVlf(int32_t index, uint64_t offset) {
    if (index < 0 || static_cast<size_t>(index) >= m_vlfs.size()) return 0;
    const VLF_ENTRY& vlf = m_vlfs[index];
    ClearReadContext();
    m_ctx.vlf = index;
    m_ctx.file = vlf.file;
    m_ctx.fileOffset = vlf.fileOffset + (offset != 0 ? offset : vlf.firstBlockOffset);
    return 1;
}

int CVlog::IsCurrentVlfOnline() const {
    const VLF_ENTRY* vlf = CurrentVlf();
    return vlf != nullptr && IsOnlineVlf(*vlf) ? 1 : 0;
}

// The LSN that SetPosition tries to return to after a failed move. When the current LSN lies
// before the log's start, prevLsn is given instead, as positioning at the former would be refused.
LSN CVlog::GetPosition() const {
    if (IsBeforeStart(m_ctx.chain_ctx.currLsn)) return m_ctx.prevLsn;
    return m_ctx.chain_ctx.currLsn;
}

// Makes the block at bufferOffset current, with its first record as the next one to return. The
// caller must have checked the block and restored its sector bytes, and must set fileOffset to
// match, since that is not done here. Backward readers call PlaceAtLastRecord afterwards.
void CVlog::MakeCurrent(uint32_t bufferOffset, uint32_t restoredEnd) {
    CHAIN_CTX& chain = m_ctx.chain_ctx;
    m_ctx.bufferOffset = bufferOffset;
    m_ctx.restoredEnd = restoredEnd;
    const uint8_t* block = m_readBuffer.get() + bufferOffset;
    const PACKAGE_HDR hdr = HeaderAt(m_readBuffer.get(), bufferOffset);
    chain.pPack = true;
    chain.CurrRecNum = 0;
    chain.pCurrRecord = kNoRecord;
    chain.currLsn = hdr.lsn;
    m_ctx.prevLsn = LSN{};
    UpdateFastEnd();
    // A block without records stays current with CurrRecNum 0 and no record, so a forward read
    // goes straight on to the next block step.
    if (hdr.NumOfRecs == 0) return;
    const uint8_t* record = PackageRecord(block, 1);
    chain.CurrRecNum = 1;
    if (record != nullptr) {
        chain.pCurrRecord = static_cast<uint32_t>(record - m_readBuffer.get());
        // A forward read takes the first record next and then the block
        // that follows: both into the cache while the caller goes on.
        __builtin_prefetch(record);
        // The sum is taken in 64 bits so that a large offsetToNext cannot wrap round to a small
        // offset.
        if (bufferOffset + static_cast<uint64_t>(hdr.offsetToNext) < m_ctx.bytesInBuffer)
            __builtin_prefetch(block + hdr.offsetToNext);
    }
}

// Turns a block that MakeCurrent has just set up for forward reading into one for backward
// reading. Record numbers and slot numbers both count from 1: in a block of 5 records, CurrRecNum
// and slotNum become 5 and pCurrRecord leads to the fifth record.
void CVlog::PlaceAtLastRecord() {
    CHAIN_CTX& chain = m_ctx.chain_ctx;
    const PACKAGE_HDR* hdr = CurrentPackage();
    if (hdr == nullptr) return;
    chain.CurrRecNum = hdr->NumOfRecs;
    chain.currLsn.slotNum = hdr->NumOfRecs;
    chain.pCurrRecord = CurrentBlockRecord(hdr->NumOfRecs);
}

// Records are kept as buffer offsets rather than pointers, which lets SetPosition shift one when
// the same block comes back at another place in the buffer.
uint32_t CVlog::CurrentBlockRecord(uint32_t n) const {
    const uint8_t* record = PackageRecord(m_readBuffer.get() + m_ctx.bufferOffset, n);
    return record != nullptr ? static_cast<uint32_t>(record - m_readBuffer.get()) : kNoRecord;
}

void CVlog::BadPackage(int level, uint32_t bufferOffset) {
    // An offset behind the buffered bytes gives a length of 0, which keeps the subtraction from
    // wrapping.
    const size_t available = bufferOffset < m_ctx.bytesInBuffer ? m_ctx.bytesInBuffer - bufferOffset : 0;
    ::RefuseBlock(level, BadPackageText(m_readBuffer.get() + bufferOffset, available).c_str());
}

int CVlog::MissingTransactions() {
    SbxSetLastErrorMsg(kMissingTransactions);
    return 0;
}

// Loads up to one chunk from fileOffset, never past VlfReadEnd. Block means that new bytes are in
// the buffer but no block is current yet: the caller still has to check and restore the first one.
// End leaves the buffer's bytes as they were. After a failed read or parity test the buffer counts
// as empty.
BlockStep CVlog::ReadNextChunk() {
    const VLF_ENTRY* vlf = CurrentVlf();
    if (vlf == nullptr) return BlockStep::Failed;
    const uint64_t end = VlfReadEnd(m_ctx.vlf);
    if (m_ctx.fileOffset >= end) {
        SbxLog(LogDebugInfo, "CVlog::ReadNextChunk(), Next block outside of VLF range, %x:%x:%x,%x\n", vlf->vlfLsn.vlfNum,
               vlf->vlfLsn.blockNum, static_cast<unsigned>(vlf->vlfLsn.slotNum), vlf->size);
        return BlockStep::End;
    }
    const uint32_t length = static_cast<uint32_t>(end - m_ctx.fileOffset < LOG_CHUNK_SIZE ? end - m_ctx.fileOffset
                                                                                          : LOG_CHUNK_SIZE);
    IFileProxy* proxy = VlfProxy(*vlf);
    uint32_t got = 0;
    // Counted before the read, since even a failing one may have changed the buffer. SetPosition
    // compares this count to learn whether its saved context still fits the buffer's contents.
    ++m_bufferFills;
    m_ctx.fastEnd = 0;
    if (proxy == nullptr ||
        !proxy->ReadLogFile(VlfFileNumber(*vlf), m_ctx.fileOffset, length, m_readBuffer.get(), &got)) {
        SbxLog(LogDebugInfo, "CVlog::ReadNextChunk(), ReadData() failed, %s,%" PRIx64 ",%x\n",
               NarrowFileName(vlf->file).c_str(), m_ctx.fileOffset, length);
        if (proxy == nullptr) SbxSetLastErrorMsg("ReadNextChunk() failed");
        m_ctx.bytesInBuffer = 0;
        m_ctx.chain_ctx.pPack = false;
        return BlockStep::Failed;
    }
    if (got == 0) {
        // Nothing was read, so the buffer still holds what it held.
        return BlockStep::End;
    }
    m_ctx.bytesInBuffer = got;
    m_ctx.bufferOffset = 0;
    m_ctx.chain_ctx.pPack = false;
    m_ctx.chain_ctx.pCurrRecord = kNoRecord;
    // The first byte of the chunk must carry the VLF's parity bit. If it does not, bytesInBuffer
    // is set to 0 so that nothing in the chunk can be taken for a block.
    if ((m_readBuffer[0] & vlf->parity) == 0) {
        const std::string text =
            CvFormat("CVlog::ReadNextChunk(), parity failure, %x:%x:%x,%I64x,%x\n", vlf->vlfLsn.vlfNum,
                     vlf->vlfLsn.blockNum, static_cast<unsigned>(vlf->vlfLsn.slotNum), m_ctx.fileOffset, length);
        SbxLog(LogDebugInfo, "%s", text.c_str());
        SbxSetLastErrorMsg(text.c_str());
        m_ctx.bytesInBuffer = 0;
        return BlockStep::Failed;
    }
    return BlockStep::Block;
}

// Moves to the next block of the same VLF. If the block lies in the part already restored, it is
// only made current; if it lies whole in the buffer, it is checked and restored first; otherwise a
// new chunk is read that starts with it. With no current block, fileOffset is not advanced and the
// block there is loaded, which is how reading begins after PositionAtVlf. End keeps the last block
// current, and PackageFromPrevVlf relies on that.
BlockStep CVlog::GetNextPackage_internal() {
    const VLF_ENTRY* vlf = CurrentVlf();
    if (vlf == nullptr) return BlockStep::Failed;
    const uint32_t seq = vlf->vlfLsn.vlfNum;
    // Until a chunk is read only the file offset changes: a step that ends
    // or fails in the buffer puts back that alone.
    const uint64_t fileOffsetBefore = m_ctx.fileOffset;
    if (m_ctx.chain_ctx.pPack && m_ctx.bytesInBuffer != 0) {
        const PACKAGE_HDR hdr = HeaderAt(m_readBuffer.get(), m_ctx.bufferOffset);
        // An offset of 0 would lead back to the same block for good, so it ends the reading of
        // this VLF.
        if (hdr.offsetToNext == 0) {
            SbxLog(LogDebugInfo, "CVlog::GetNextPackage_internal(),pPack->offsetToNext == 0,%x:%x:%x\n", hdr.lsn.vlfNum,
                   hdr.lsn.blockNum, static_cast<unsigned>(hdr.lsn.slotNum));
            return BlockStep::End;
        }
        if (hdr.NumOfRecs == 0) {
            SbxLog(LogDebugInfo, "CVlog::GetNextPackage_internal(),pPack->NumOfRecs == 0,%x:%x:%x\n", hdr.lsn.vlfNum,
                   hdr.lsn.blockNum, static_cast<unsigned>(hdr.lsn.slotNum));
            return BlockStep::End;
        }
        // The online log is read up to the block of the last checkpoint.
        if (hdr.lsn.vlfNum == m_lastCkptLsn.vlfNum && hdr.lsn.blockNum >= m_lastCkptLsn.blockNum) {
            SbxLog(LogDebugInfo,
                   "CVlog::GetNextPackage_internal(),pPack->lsn == %x:%x:%x; m_LastCkptLsn == %x:%x:%x\n",
                   hdr.lsn.vlfNum, hdr.lsn.blockNum, static_cast<unsigned>(hdr.lsn.slotNum), m_lastCkptLsn.vlfNum,
                   m_lastCkptLsn.blockNum, static_cast<unsigned>(m_lastCkptLsn.slotNum));
            return BlockStep::End;
        }
        // The file offset and the buffer offset move by the same amount. Their difference
        // therefore remains the file offset of the buffer's first byte, from which
        // PositionInBuffer works.
        m_ctx.fileOffset += hdr.offsetToNext;
        const uint64_t next = static_cast<uint64_t>(m_ctx.bufferOffset) + hdr.offsetToNext;
        // The current block was the last one to read from this copy. The old offset is put back so
        // that this block stays current, and NextBlockForward then goes on to the next VLF.
        if (m_ctx.fileOffset >= VlfReadEnd(m_ctx.vlf)) {
            SbxLog(LogDebugInfo, "CVlog::GetNextPackage_internal(),VLF eof");
            m_ctx.fileOffset = fileOffsetBefore;
            return BlockStep::End;
        }
        if (next < m_ctx.restoredEnd) {
            // The chunk's restoring walk checked and restored it already.
            const uint32_t at = static_cast<uint32_t>(next);
            // Block numbers must rise along the chain. This refuses a leftover block with a lower
            // number and keeps the chain from running in a circle.
            if (HeaderAt(m_readBuffer.get(), at).lsn.blockNum <= hdr.lsn.blockNum) {
                BadPackage(LogDebugWarning, at);
                m_ctx.fileOffset = fileOffsetBefore;
                return BlockStep::Failed;
            }
            // The end of the restored part is handed on, so that the blocks after this one can
            // take the same short way.
            MakeCurrent(at, m_ctx.restoredEnd);
            return BlockStep::Block;
        }
        // The header must lie whole in the buffer before it can be read; if it is cut off, a new
        // chunk is read from the block's start.
        if (next + sizeof(PACKAGE_HDR) <= m_ctx.bytesInBuffer) {
            const uint32_t at = static_cast<uint32_t>(next);
            const PACKAGE_HDR nextHdr = HeaderAt(m_readBuffer.get(), at);
            if (!ValidatePackage(m_readBuffer.get() + at, m_ctx.bytesInBuffer - at, seq) ||
                nextHdr.lsn.blockNum <= hdr.lsn.blockNum) {
                BadPackage(LogDebugWarning, at);
                m_ctx.fileOffset = fileOffsetBefore;
                return BlockStep::Failed;
            }
            // A block cut off by the end of the buffer is read again whole. With 0xF000 bytes in
            // the buffer, a block at 0xEE00 of length 0x400 would end at 0xF200, so the code below
            // loads a chunk that begins with this block.
            if (next + nextHdr.offsetToNext <= m_ctx.bytesInBuffer) {
                // Restoring a block that is restored already changes nothing.
                if (!ReplaceSectorBytes(m_readBuffer.get() + at, nextHdr.offsetToNext, vlf->parity)) {
                    RefuseBlock(LogDebugError, kParityText);
                    m_ctx.fileOffset = fileOffsetBefore;
                    return BlockStep::Failed;
                }
                MakeCurrent(at);
                return BlockStep::Block;
            }
        }
    }
    // Saved with the old file offset. If the chunk read ends without bytes, the buffer is
    // unchanged and this context fits it again, including the fastEnd that ReadNextChunk has
    // cleared.
    READ_CONTEXT before = m_ctx;
    before.fileOffset = fileOffsetBefore;
    const BlockStep chunk = ReadNextChunk();
    if (chunk == BlockStep::Failed) {
        DiagPrint(LogDebugError, "ReadNextChunk() failed");
        // The buffer no longer holds the block that was current: the next
        // read loads it again from its file offset.
        m_ctx.fileOffset = before.fileOffset;
        m_ctx.bytesInBuffer = 0;
        m_ctx.chain_ctx.pPack = false;
        m_ctx.fastEnd = 0;
        return BlockStep::Failed;
    }
    if (chunk == BlockStep::End) {
        SbxLog(LogDebugInfo, "CVlog::GetNextPackage_internal(),ReadNextChunk() bEof == TRUE\n");
        m_ctx = before;
        return BlockStep::End;
    }
    // LoadPackage restores the first block; the walk checks and restores the
    // others, so that moving on to them needs neither again.
    const bool loaded = LoadPackage(m_readBuffer.get(), m_ctx.bytesInBuffer, seq, vlf->parity);
    size_t restoredEnd = 0;
    // The walk starts behind the first block, at its offsetToNext, and stores in restoredEnd how
    // far it came. The header is read only if loading succeeded, as the condition stops at a
    // failed load.
    if (!loaded || !ReplaceFirstByte(m_readBuffer.get(), m_ctx.bytesInBuffer,
                                     HeaderAt(m_readBuffer.get(), 0).offsetToNext, seq, vlf->parity, &restoredEnd)) {
        if (loaded) RefuseBlock(LogDebugError, kParityText);
        m_ctx.fileOffset = before.fileOffset;
        m_ctx.bytesInBuffer = 0;
        m_ctx.chain_ctx.pPack = false;
        m_ctx.fastEnd = 0;
        return BlockStep::Failed;
    }
    MakeCurrent(0, static_cast<uint32_t>(restoredEnd));
    return BlockStep::Block;
}

// Fills the buffer with the bytes that end exactly where the current block starts: a full chunk,
// or less when the VLF's first block is nearer. A result of 1 with *bytes at 0 means that nothing
// lies before the block. The context still describes the old buffer afterwards, so the caller must
// set bytesInBuffer and the position anew.
int CVlog::ReadPrevChunk(uint32_t* bytes) {
    *bytes = 0;
    const VLF_ENTRY* vlf = CurrentVlf();
    if (vlf == nullptr) return 0;
    const uint64_t vlfStart = vlf->fileOffset + vlf->firstBlockOffset;
    // Also keeps the unsigned subtraction below from wrapping.
    if (m_ctx.fileOffset <= vlfStart) return 1;
    const uint64_t span = m_ctx.fileOffset - vlfStart;
    const uint32_t length = static_cast<uint32_t>(span < LOG_CHUNK_SIZE ? span : LOG_CHUNK_SIZE);
    IFileProxy* proxy = VlfProxy(*vlf);
    uint32_t got = 0;
    if (proxy == nullptr ||
        !proxy->ReadLogFile(VlfFileNumber(*vlf), m_ctx.fileOffset - length, length, m_readBuffer.get(), &got)) {
        ++m_bufferFills;
        m_ctx.fastEnd = 0;
        DiagPrint(LogDebugError, "ReadPrevChunk() failed");
        if (proxy == nullptr) SbxSetLastErrorMsg("ReadPrevChunk() failed");
        return 0;
    }
    ++m_bufferFills;
    m_ctx.fastEnd = 0;
    if (got == 0) return 1;
    // The chunk must end at the current block for the blocks to be found.
    if (got != length || (m_readBuffer[0] & vlf->parity) == 0) {
        RefuseBlock(LogDebugError, "ReadPrevChunk() failed");
        return 0;
    }
    *bytes = got;
    return 1;
}

// Moves to the block before the current one and places the position at its last record. End means
// that this VLF has no earlier block; predecessor then holds the previous LSN named by the block's
// first record, if there is one, and serves PackageFromPrevVlf as a place to search from.
BlockStep CVlog::GetPrevPackage_internal(LSN* predecessor) {
    // An earlier failure may have left the buffer empty. The block at fileOffset is then loaded
    // again without a step forward, because no block is current.
    if (m_ctx.bytesInBuffer == 0 && GetNextPackage_internal() == BlockStep::Failed) return BlockStep::Failed;
    const VLF_ENTRY* vlf = CurrentVlf();
    const PACKAGE_HDR* current = CurrentPackage();
    if (vlf == nullptr || current == nullptr) {
        return BlockStep::End;
    }
    const uint32_t seq = vlf->vlfLsn.vlfNum;
    // A copy, because ReadPrevChunk may overwrite the bytes that current points to while
    // offsetToPrev and the block number are still needed.
    const PACKAGE_HDR hdr = *current;
    if (hdr.NumOfRecs != 0) {
        const uint8_t* first = PackageRecord(m_readBuffer.get() + m_ctx.bufferOffset, 1);
        if (first != nullptr) *predecessor = RecordPrevLsn(first);
    }
    if (hdr.offsetToPrev == 0) {
        SbxLog(LogDebugInfo, "CVlog::GetPrevPackage_internal(), pPack->offsetToPrev == 0, %x:%x:%x\n", hdr.lsn.vlfNum,
               hdr.lsn.blockNum, static_cast<unsigned>(hdr.lsn.slotNum));
        return BlockStep::End;
    }
    // The previous block begins inside the buffer. With the current block at 0x1400 and an
    // offsetToPrev of 0x600 it starts at 0xE00. It must have a lower block number and lie whole in
    // the buffer, or it is refused.
    if (hdr.offsetToPrev <= m_ctx.bufferOffset) {
        const uint32_t at = m_ctx.bufferOffset - hdr.offsetToPrev;
        const PACKAGE_HDR prev = HeaderAt(m_readBuffer.get(), at);
        if (!ValidatePackage(m_readBuffer.get() + at, m_ctx.bytesInBuffer - at, seq) ||
            prev.lsn.blockNum >= hdr.lsn.blockNum || prev.offsetToNext == 0 ||
            at + prev.offsetToNext > m_ctx.bytesInBuffer) {
            BadPackage(LogDebugError, at);
            return BlockStep::Failed;
        }
        if (!ReplaceSectorBytes(m_readBuffer.get() + at, prev.offsetToNext, vlf->parity)) {
            RefuseBlock(LogDebugError, kParityText);
            return BlockStep::Failed;
        }
        m_ctx.fileOffset -= hdr.offsetToPrev;
        // The order matters: MakeCurrent sets the position to the first record, and
        // PlaceAtLastRecord then moves it to the last.
        MakeCurrent(at);
        PlaceAtLastRecord();
        return BlockStep::Block;
    }
    uint32_t bytes = 0;
    if (!ReadPrevChunk(&bytes)) {
        m_ctx.bytesInBuffer = 0;
        m_ctx.chain_ctx.pPack = false;
        m_ctx.fastEnd = 0;
        return BlockStep::Failed;
    }
    if (bytes == 0) {
        return BlockStep::End;
    }
    // The buffer now ends where the block that was current starts; when the
    // block found there is refused, the next read loads that block again.
    const uint64_t currentOffset = m_ctx.fileOffset;
    m_ctx.bytesInBuffer = bytes;
    m_ctx.chain_ctx.pPack = false;
    m_ctx.fastEnd = 0;
    // The refusal is reported before bytesInBuffer is set to 0, because BadPackage takes the
    // length of the bytes it describes from there.
    auto refuse = [&](bool parity, uint32_t at) {
        if (parity) RefuseBlock(LogDebugError, kParityText);
        else BadPackage(LogDebugError, at);
        m_ctx.fileOffset = currentOffset;
        m_ctx.bytesInBuffer = 0;
        return BlockStep::Failed;
    };
    if (hdr.offsetToPrev > bytes) return refuse(false, 0);
    // The chunk ends at the old block, so the distance is taken from its end: with 0x8000 bytes
    // read and an offsetToPrev of 0xA00, the block starts at 0x7600. The test above keeps this
    // from going below 0.
    const uint32_t at = bytes - hdr.offsetToPrev;
    const PACKAGE_HDR prev = HeaderAt(m_readBuffer.get(), at);
    if (!ValidatePackage(m_readBuffer.get() + at, bytes - at, seq) || prev.lsn.blockNum >= hdr.lsn.blockNum ||
        prev.offsetToNext == 0 || at + prev.offsetToNext > bytes)
        return refuse(false, at);
    if (!ReplaceFirstByteReverse(m_readBuffer.get(), bytes, at, seq, vlf->parity)) return refuse(true, at);
    m_ctx.fileOffset = currentOffset - hdr.offsetToPrev;
    MakeCurrent(at);
    PlaceAtLastRecord();
    return BlockStep::Block;
}

// Finds the last block of the VLF before the current one. Its place is not known directly, so
// Align looks for a valid block near the VLF's end, and forward steps from there run until End.
// End is returned when there is no earlier VLF or when it lies before the log's start.
BlockStep CVlog::PackageFromPrevVlf(const LSN& predecessor) {
    SbxLog(LogDebugInfo, "CVlog::PackageFromPrevVlf() called");
    if (m_ctx.vlf <= 0 || static_cast<size_t>(m_ctx.vlf) > m_vlfs.size()) return BlockStep::End;
    const int32_t index = m_ctx.vlf - 1;
    // A copy rather than a reference, so that the entry stays usable whatever happens to the table
    // during the SetPosition calls below.
    const VLF_ENTRY vlf = m_vlfs[index];
    const uint32_t seq = vlf.vlfLsn.vlfNum;
    if (seq < m_startLogLsn.vlfNum) return BlockStep::End;
    PositionAtVlf(index, 0);
    const uint64_t size = VlfReadEnd(index) - vlf.fileOffset;
    // The search starts one chunk before the read end, or at the first block of a short VLF. For a
    // VLF ten chunks long the tries begin at chunks 9, 8, 7, 6 and 5, counted from its start.
    uint64_t offset = size > LOG_CHUNK_SIZE + vlf.firstBlockOffset ? size - LOG_CHUNK_SIZE : vlf.firstBlockOffset;
    bool found = false;
    for (int tries = 0; tries < 5 && !found; ++tries) {
        int eof = 0;
        const int aligned = Align(index, offset, &eof);
        // Align can succeed and still set eof, which means that it found no valid block in that
        // chunk. Both this and a failure lead to a try one chunk earlier.
        if (aligned && !eof) {
            found = true;
            break;
        }
        if (!aligned) DiagPrint(LogDebugError, "Align() failed for vlf %x", seq);
        DiagPrint(LogDebugWarning, "Align() did not find a valid packages for vlf %x", seq);
        if (offset <= LOG_CHUNK_SIZE) {
            DiagPrint(LogDebugError, "CVlog::PackageFromPrevVlf(),offset<LOG_CHUNK_SIZE\n");
            // The message is set only if Align itself did not fail, so that the reason of a failed
            // Align is not overwritten.
            if (aligned) SbxSetLastErrorMsg("CVlog::PackageFromPrevVlf(),offset<LOG_CHUNK_SIZE");
            return BlockStep::Failed;
        }
        offset -= LOG_CHUNK_SIZE;
    }
    if (!found) {
        SbxLog(LogWarning, "Possible log reading performance degradation for database '%s' at VLF %d",
               m_databaseName.c_str(), static_cast<int>(seq));
        // After five misses the search falls back on known LSNs. The predecessor is preferred if
        // it lies in this VLF or not before its first LSN, as fewer blocks then have to be read to
        // reach the end; the VLF's first LSN is the last resort.
        if ((predecessor.vlfNum != 0 && predecessor.blockNum != 0 && predecessor.vlfNum == seq) ||
            CompareLsn(predecessor, vlf.firstLsn) >= 0) {
            if (!SetPosition(predecessor) && !SetPosition(vlf.firstLsn)) return BlockStep::Failed;
        } else if (!SetPosition(vlf.firstLsn)) {
            DiagPrint(LogDebugError, "CVlog::PackageFromPrevVlf(),SetLogPosition(%x.%x.%x) failed", vlf.firstLsn.vlfNum,
                      vlf.firstLsn.blockNum, static_cast<unsigned>(vlf.firstLsn.slotNum));
            return BlockStep::Failed;
        }
    }
    // Walks forward to the end of the VLF. The step that returns End leaves the block before it
    // current, and that is the block wanted.
    for (;;) {
        const BlockStep step = GetNextPackage_internal();
        if (step == BlockStep::Failed) return BlockStep::Failed;
        if (step == BlockStep::End) break;
    }
    const PACKAGE_HDR* last = CurrentPackage();
    if (last == nullptr || IsBeforeStart(last->lsn)) return BlockStep::End;
    PlaceAtLastRecord();
    return BlockStep::Block;
}

// Reads exactly one block straight from the file: first one sector for the header and the length,
// then the rest. Where the log has no complete block yet, it returns End with fileOffset at that
// place and no block current, so a later call tries the same place again.
BlockStep CVlog::GetSinglePackage() {
    if (m_ctx.vlf < 0) PositionAtVlf(0, 0);
    const VLF_ENTRY* vlf = CurrentVlf();
    if (vlf == nullptr) return BlockStep::End;
    const uint32_t seq = vlf->vlfLsn.vlfNum;
    // The offset moves on only past a block that was current. pPack is cleared right after, so
    // repeated calls at the end of the log do not advance again.
    if (m_ctx.chain_ctx.pPack && m_ctx.bytesInBuffer != 0) {
        const PACKAGE_HDR hdr = HeaderAt(m_readBuffer.get(), m_ctx.bufferOffset);
        if (hdr.offsetToNext != 0 && hdr.offsetToNext % kLogSectorSize == 0) m_ctx.fileOffset += hdr.offsetToNext;
    }
    m_ctx.chain_ctx.pPack = false;
    m_ctx.fastEnd = 0;
    m_ctx.chain_ctx.pCurrRecord = kNoRecord;
    m_ctx.bytesInBuffer = 0;
    m_ctx.bufferOffset = 0;
    const uint64_t end = VlfReadEnd(m_ctx.vlf);
    // The first test guards the unsigned subtraction in the second; less than a sector before the
    // end cannot hold a block.
    if (m_ctx.fileOffset >= end || end - m_ctx.fileOffset < kLogSectorSize) return BlockStep::End;
    IFileProxy* proxy = VlfProxy(*vlf);
    if (proxy == nullptr) return BlockStep::Failed;
    uint32_t got = 0;
    ++m_bufferFills;
    if (!proxy->ReadLogFile(VlfFileNumber(*vlf), m_ctx.fileOffset, kLogSectorSize, m_readBuffer.get(), &got)) return BlockStep::Failed;
    if (got < kLogSectorSize) return BlockStep::End;
    // A sector of the other parity is not written yet: the log ends there
    // until the server writes it.
    if ((m_readBuffer[0] & vlf->parity) == 0) return BlockStep::End;
    const PACKAGE_HDR hdr = HeaderAt(m_readBuffer.get(), 0);
    if (!ValidatePackage(m_readBuffer.get(), kLogSectorSize, seq) || IsBeforeStart(hdr.lsn)) return BlockStep::End;
    uint32_t length = kLogSectorSize;
    if (hdr.offsetToNext > kLogSectorSize) {
        // A block does not run past its VLF.
        if (m_ctx.fileOffset + hdr.offsetToNext > end) return BlockStep::End;
        const uint32_t rest = hdr.offsetToNext - kLogSectorSize;
        if (!proxy->ReadLogFile(VlfFileNumber(*vlf), m_ctx.fileOffset + kLogSectorSize, rest,
                                m_readBuffer.get() + kLogSectorSize, &got))
            return BlockStep::Failed;
        // A block whose rest cannot be read in full yet counts as not there, just like a missing
        // first sector.
        if (got < rest) return BlockStep::End;
        length = hdr.offsetToNext;
        // Whole now: its records are checked too.
        if (!ValidatePackage(m_readBuffer.get(), length, seq)) return BlockStep::End;
    }
    m_ctx.bytesInBuffer = length;
    // The walk starts at 0 here, since nothing has restored this block yet, unlike the chunk path,
    // where LoadPackage has already done the first one.
    if (!ReplaceFirstByte(m_readBuffer.get(), length, 0, seq, vlf->parity)) {
        RefuseBlock(LogDebugError, kParityText);
        m_ctx.bytesInBuffer = 0;
        return BlockStep::Failed;
    }
    MakeCurrent(0);
    return BlockStep::Block;
}

// Returns the current record or moves on, block by block and VLF by VLF, until there is one. A
// result of 1 with a null record means the end of the log or, with m_beforeRange set, a position
// before its start; 0 means failure or cancellation.
int CVlog::ReadNextRecord(const uint8_t** record, LSN* lsn) {
    *record = nullptr;
    m_beforeRange = 0;
    if (!m_readBuffer) {
        SbxSetLastErrorMsg("CVlog read buffer is invalid");
        return 0;
    }
    if (g_StatusCallback.CheckCancelled()) return 0;
    // Positioning at index 0 fails only for an empty table, which counts as a log without records
    // rather than as an error.
    if (m_ctx.vlf < 0 && !PositionAtVlf(0, 0)) return 1;
    for (;;) {
        CHAIN_CTX& chain = m_ctx.chain_ctx;
        if (chain.pPack) {
            const uint8_t* block = m_readBuffer.get() + m_ctx.bufferOffset;
            const uint32_t count = ByteIo::GetU16(block + offsetof(PACKAGE_HDR, NumOfRecs));
            // The test for more than one record is needed because, in a block with a single
            // record, forward and backward reads leave the same state. Such a block is passed
            // over, so a forward read cannot return its record again and again.
            if (chain.pCurrRecord == kNoRecord && chain.CurrRecNum == 1 && count > 1) {
                // A backward read left the block's first record: it comes again.
                chain.pCurrRecord = CurrentBlockRecord(1);
            }
            // kNoRecord lies beyond every buffer.
            if (chain.pCurrRecord < m_ctx.bytesInBuffer) {
                if (IsBeforeStart(chain.currLsn)) {
                    m_beforeRange = 1;
                    return 1;
                }
                return TakeCurrentRecord(record, lsn);
            }
        }
        // A result of Block may mean only that the next VLF was set up. The loop then finds no
        // current block and comes back here to load its first one.
        const BlockStep step = NextBlockForward();
        if (step == BlockStep::Failed) return 0;
        if (step == BlockStep::End) return 1;
    }
}

// Out of line, so that the record loop above stays small: it runs for every
// record, this once for every block.
__attribute__((noinline)) BlockStep CVlog::NextBlockForward() {
    if (m_singlePackageMode) return GetSinglePackage();
    // Cancellation is looked at once more for each block step, so a long run of blocks without a
    // record to return can still be stopped.
    if (g_StatusCallback.CheckCancelled()) return BlockStep::Failed;
    const BlockStep step = GetNextPackage_internal();
    if (step != BlockStep::End) return step;
    if (static_cast<size_t>(m_ctx.vlf) + 1 >= m_vlfs.size()) return BlockStep::End;
    // On to the next VLF's first block.
    PositionAtVlf(m_ctx.vlf + 1, 0);
    return BlockStep::Block;
}

// Returns the current record and then steps back. In a block of 3 records it gives record 3 and
// leaves 2 current, then 2, then 1, after which no record is current and CurrRecNum stays 1. When
// the block is used up, the previous block is taken, and then the last block of the previous VLF.
int CVlog::GetPrevRecord(const uint8_t** record, LSN* lsn) {
    *record = nullptr;
    m_beforeRange = 0;
    if (!m_readBuffer) {
        SbxSetLastErrorMsg("CVlog read buffer is invalid");
        return 0;
    }
    for (;;) {
        CHAIN_CTX& chain = m_ctx.chain_ctx;
        const PACKAGE_HDR* hdr = CurrentPackage();
        const VLF_ENTRY* vlf = CurrentVlf();
        if (hdr != nullptr && vlf != nullptr) {
            if (chain.pCurrRecord == kNoRecord && chain.CurrRecNum >= 2 && chain.CurrRecNum == hdr->NumOfRecs) {
                // A forward read returned the block's last record: it comes again.
                chain.pCurrRecord = CurrentBlockRecord(chain.CurrRecNum);
            }
            const uint8_t* current = RecordAt(chain.pCurrRecord);
            if (current != nullptr) {
                const LSN at = chain.currLsn;
                if (IsBeforeStart(at)) {
                    m_beforeRange = 1;
                    return 1;
                }
                // Records below the VLF's first LSN are not returned; the loop goes on to the
                // previous block instead.
                if (CompareLsn(at, vlf->firstLsn) >= 0) {
                    // Holds the record being returned, while currLsn already moves to the one
                    // before it; RepositionAtPrevious leads back to it.
                    m_ctx.prevLsn = at;
                    if (chain.CurrRecNum <= 1) {
                        // CurrRecNum is left at 1 on purpose: together with kNoRecord it tells
                        // ReadNextRecord that this block was left backwards.
                        chain.pCurrRecord = kNoRecord;
                    } else {
                        --chain.CurrRecNum;
                        --chain.currLsn.slotNum;
                        chain.pCurrRecord = CurrentBlockRecord(chain.CurrRecNum);
                        if (chain.pCurrRecord == kNoRecord)
                            SbxLog(LogDebugInfo, "CVlog::ComputeRecordAdr(),Ptr outside of buffer range, pNew= %x\n",
                                   chain.CurrRecNum);
                    }
                    *record = current;
                    *lsn = at;
                    if (g_StatusCallback.Get() != nullptr) ReportReadProgress(current, at);
                    return 1;
                }
            }
        }
        if (g_StatusCallback.CheckCancelled()) return 0;
        if (m_ctx.vlf < 0) {
            // From no position a backward read starts with the log's last record.
            if (!PositionAtEnd()) return 0;
            continue;
        }
        LSN predecessor{};
        BlockStep step = GetPrevPackage_internal(&predecessor);
        if (step == BlockStep::Failed) return 0;
        if (step == BlockStep::Block) continue;
        // Reached only when the VLF has no earlier block. The predecessor must come from the same
        // pass, as it belongs to the block where the chain ended.
        step = PackageFromPrevVlf(predecessor);
        if (step == BlockStep::Failed) return 0;
        if (step == BlockStep::End) return 1;
    }
}

__attribute__((noinline)) void CVlog::ReportReadProgress(const uint8_t* record, const LSN& lsn) {
    if (g_StatusCallback.Get() == nullptr) return;
    // An operation of another kind is ended before progress reports begin.
    if (g_StatusCallback.Current().kind != kStatusReadProgress) g_StatusCallback.EndOperation();
    // The report starts as a copy of the current status. A record without a time of its own
    // therefore keeps the time already there, and reportCount goes on from its last value.
    STATUS status = g_StatusCallback.Current();
    status.kind = kStatusReadProgress;
    status.lsn = lsn;
    status.xactId = RecordXactId(record);
    uint8_t dateTime[kSqlDateTimeSize];
    const uint8_t opcode = RecordOpcode(record);
    if ((opcode == LOP_BEGIN_XACT && RecordDateTime(record, kBeginXactTimeOffset, dateTime)) ||
        ((opcode == LOP_COMMIT_XACT || opcode == LOP_ABORT_XACT) &&
         RecordDateTime(record, kLogRecordTimeOffset, dateTime)))
        DateTimeToSystemTime(dateTime, &status.time);
    ++status.reportCount;
    g_StatusCallback.Report(&status);
}

// Reads forward to the first record that carries a time and gives that time with its LSN. If the
// limit is passed first, it returns 1 with the LSN of the first record read and leaves *time
// unset. It returns 0 both at the end of the log, with *eof set to 1, and on failure, with *eof at
// 0.
int CVlog::GetNextRecordTime(SYSTEMTIME* time, LSN* lsn, uint32_t limit, int* eof) {
    if (eof) *eof = 0;
    LSN first{};
    bool haveFirst = false;
    bool fixed = false;
    XactId firstXact{};
    uint32_t counted = 0;
    for (;;) {
        const uint8_t* record = nullptr;
        LSN at{};
        if (!GetNextRecord(&record, &at)) return 0;
        if (record == nullptr) {
            if (eof) *eof = 1;
            return 0;
        }
        if (!haveFirst) {
            first = at;
            haveFirst = true;
        }
        const XactId xact = RecordXactId(record);
        // The first record with a transaction id fixes the transaction whose records do not count
        // towards the limit.
        if (!fixed && (xact.low != 0 || xact.high != 0)) {
            fixed = true;
            firstXact = xact;
        }
        uint8_t dateTime[kSqlDateTimeSize];
        const uint8_t opcode = RecordOpcode(record);
        bool timed = false;
        if (opcode == LOP_BEGIN_XACT) {
            timed = RecordDateTime(record, kBeginXactTimeOffset, dateTime);
        } else if (opcode == LOP_COMMIT_XACT || opcode == LOP_BEGIN_CKPT || opcode == LOP_END_CKPT) {
            timed = RecordDateTime(record, kLogRecordTimeOffset, dateTime);
        }
        if (timed) {
            DateTimeToSystemTime(dateTime, time);
            *lsn = at;
            return 1;
        }
        // Counts records outside that transaction, including those read before it was fixed. With
        // a limit of 2 and records of no transaction, T1, T2, T1 and T2, the count runs 1, 1, 2,
        // 2, 3, and the fifth record ends the search. A limit of 0 never ends it.
        if (!fixed || xact.low != firstXact.low || xact.high != firstXact.high) ++counted;
        if (limit != 0 && counted > limit) {
            *lsn = first;
            return 1;
        }
    }
}

// Places the position at a record of the current block. The VLF number is not compared, so the
// caller must have chosen the right VLF. A failure can leave no record current; putting the
// context back is up to the callers.
int CVlog::PlaceRecord(const LSN& lsn) {
    CHAIN_CTX& chain = m_ctx.chain_ctx;
    // Only a record that is current stays: with none, the record at the LSN
    // is placed again so that the next read returns it.
    if (chain.pPack && chain.pCurrRecord != kNoRecord && CompareLsn(lsn, chain.currLsn) == 0) return 1;
    const PACKAGE_HDR* hdr = CurrentPackage();
    if (hdr == nullptr) {
        SbxSetLastErrorMsg("Read context is uninitialized");
        return 0;
    }
    if (hdr->NumOfRecs == 0) {
        SbxSetLastErrorMsg("No records in the package");
        return 0;
    }
    // Slots count from 1. The block number is compared too, because the block loaded from the
    // computed offset may be a different one.
    if (lsn.slotNum == 0 || lsn.slotNum > hdr->NumOfRecs || lsn.blockNum != hdr->lsn.blockNum) {
        SbxSetLastErrorMsg("Invalid lsn for package");
        return 0;
    }
    chain.pCurrRecord = CurrentBlockRecord(lsn.slotNum);
    if (chain.pCurrRecord == kNoRecord) {
        SbxSetLastErrorMsg("Invalid lsn for package");
        return 0;
    }
    chain.currLsn = lsn;
    chain.CurrRecNum = lsn.slotNum;
    m_ctx.prevLsn = lsn.slotNum == 1 ? LSN{} : lsn;
    return 1;
}

// Tries to reach the LSN without reading the file. 0 is no final failure: PositionAt then goes
// through the VLF table and reads the block. The LSN must belong to the current VLF, which
// PositionAt has checked.
int CVlog::PositionInBuffer(const LSN& lsn) {
    const VLF_ENTRY* vlf = CurrentVlf();
    if (vlf == nullptr || !m_ctx.chain_ctx.pPack) return 0;
    if (lsn.blockNum == m_ctx.chain_ctx.currLsn.blockNum) return PlaceRecord(lsn);
    uint64_t offset = 0;
    if (!BlockOffsetInVlf(*vlf, lsn, &offset)) return 0;
    const uint64_t position = vlf->fileOffset + offset;
    // The file offset of the buffer's first byte. With fileOffset 0x52000 and bufferOffset 0x2000
    // it is 0x50000, so a block at file offset 0x53000 is looked for at 0x3000 in the buffer.
    const uint64_t bufferStart = m_ctx.fileOffset - m_ctx.bufferOffset;
    if (position < bufferStart || position - bufferStart + sizeof(PACKAGE_HDR) > m_ctx.bytesInBuffer) return 0;
    // Blocks behind the read end of this copy are read from the next copy.
    if (position >= VlfReadEnd(m_ctx.vlf)) return 0;
    const uint32_t at = static_cast<uint32_t>(position - bufferStart);
    const PACKAGE_HDR hdr = HeaderAt(m_readBuffer.get(), at);
    if (hdr.offsetToNext == 0 || at + static_cast<uint64_t>(hdr.offsetToNext) > m_ctx.bytesInBuffer) return 0;
    // The offset comes from arithmetic alone, so the bytes there must prove to be a valid block
    // that carries the wanted number.
    if (!ValidatePackage(m_readBuffer.get() + at, m_ctx.bytesInBuffer - at, vlf->vlfLsn.vlfNum) ||
        hdr.lsn.blockNum != lsn.blockNum) {
        SbxLog(LogDebugInfo, "CVlog::PositionInBuffer(%x.%x.%x), ValidatePackage() failed", lsn.vlfNum, lsn.blockNum,
               static_cast<unsigned>(lsn.slotNum));
        return 0;
    }
    // A block that the chunk's restoring walk did not reach is restored now.
    if (!ReplaceSectorBytes(m_readBuffer.get() + at, hdr.offsetToNext, vlf->parity)) return 0;
    // If the block has no such slot, the old block becomes current again; the buffer still holds
    // it.
    const READ_CONTEXT before = m_ctx;
    m_ctx.fileOffset = position;
    MakeCurrent(at);
    if (PlaceRecord(lsn)) return 1;
    m_ctx = before;
    return 0;
}

// Looks for the LSN in the buffer first, then in the VLF table, and reads its block from the file.
// A failure can leave the context changed; SetPosition, which calls this, puts it back.
int CVlog::PositionAt(const LSN& lsn) {
    if (m_vlfs.empty() || !m_readBuffer) return MissingTransactions();
    // VLFs beyond the table come only from the server's listing of the
    // online log: the server may have begun them since the attach.
    if (lsn.vlfNum > m_vlfs.back().firstLsn.vlfNum && m_online && m_database != nullptr && !LoadLogInfo()) return 0;
    if (lsn.vlfNum > m_vlfs.back().firstLsn.vlfNum || IsBeforeStart(lsn)) return MissingTransactions();
    if (m_ctx.bytesInBuffer != 0 && m_ctx.chain_ctx.pPack && lsn.vlfNum == m_ctx.chain_ctx.currLsn.vlfNum &&
        PositionInBuffer(lsn))
        return 1;
    int32_t found = -1;
    // The last entry that begins at or before the block wins. With copies starting at blocks 0x10
    // and 0x50, block 0x60 is taken from the second and 0x30 from the first. The search stops at
    // the first entry that no longer fits, so it relies on copies of one VLF standing side by
    // side.
    for (size_t i = 0; i < m_vlfs.size(); ++i) {
        const LSN& first = m_vlfs[i].firstLsn;
        if (first.vlfNum == lsn.vlfNum && first.blockNum <= lsn.blockNum) found = static_cast<int32_t>(i);
        else if (found >= 0) break;
    }
    if (found < 0) return MissingTransactions();
    uint64_t offset = 0;
    if (!BlockOffsetInVlf(m_vlfs[found], lsn, &offset)) return MissingTransactions();
    PositionAtVlf(found, offset);
    const BlockStep step = GetNextPackage_internal();
    if (step == BlockStep::Failed) return 0;
    if (step == BlockStep::End) return MissingTransactions();
    return PlaceRecord(lsn);
}

// Moves to the LSN or, on failure, tries to go back to the old position. How that is done depends
// on whether the buffer was loaded in between, which the change in m_bufferFills shows.
int CVlog::SetPosition(const LSN& lsn) {
    const LSN remembered = GetPosition();
    const READ_CONTEXT before = m_ctx;
    const uint64_t fills = m_bufferFills;
    m_beforeRange = 0;
    if (PositionAt(lsn)) return 1;
    // Kept aside because the way back may itself set an error; the caller should see why the move
    // failed.
    const std::string reason = SbxGetLastErrorMsg();
    if (fills == m_bufferFills) {
        // The buffer holds what it held: the position is put back as it was.
        m_ctx = before;
    } else if (!IsNullLsn(remembered)) {
        // Back in the same block, the record counters come back as they
        // were, so that a record already returned is not returned again.
        const PACKAGE_HDR* hdr = PositionAt(remembered) ? CurrentPackage() : nullptr;
        if (hdr != nullptr && before.chain_ctx.pPack && hdr->lsn.vlfNum == before.chain_ctx.currLsn.vlfNum &&
            hdr->lsn.blockNum == before.chain_ctx.currLsn.blockNum) {
            const uint32_t recordOffset = before.chain_ctx.pCurrRecord;
            m_ctx.chain_ctx = before.chain_ctx;
            // The same block may now lie elsewhere in the buffer, so the record's offset is
            // shifted along: a record at 0x2340 in a block at 0x2000 comes to 0x340 when the block
            // now starts at 0.
            m_ctx.chain_ctx.pCurrRecord =
                recordOffset == kNoRecord ? kNoRecord : recordOffset - before.bufferOffset + m_ctx.bufferOffset;
            m_ctx.prevLsn = before.prevLsn;
        }
    } else {
        // Nothing was read before: the read starts again from where it was set.
        m_ctx = before;
        m_ctx.bytesInBuffer = 0;
        m_ctx.fastEnd = 0;
        m_ctx.chain_ctx.pPack = false;
        m_ctx.chain_ctx.pCurrRecord = kNoRecord;
    }
    SbxSetLastErrorMsg(reason.c_str());
    return 0;
}

// An LSN before the log's start is not a failure here: the call returns 1 with *beforeRange set
// and leaves the position alone.
int CVlog::SetPositionChecked(const LSN& lsn, int* beforeRange) {
    *beforeRange = 0;
    if (IsBeforeStart(lsn)) {
        *beforeRange = 1;
        return 1;
    }
    return SetPosition(lsn);
}

int CVlog::RepositionAtPrevious() { return SetPosition(m_ctx.prevLsn); }

// The log ends, for reading, with the block of the last checkpoint, where forward steps stop too.
// The position moves from the checkpoint's record to the last one in that block.
int CVlog::PositionAtEnd() {
    if (!SetPosition(m_lastCkptLsn)) return 0;
    PlaceAtLastRecord();
    return 1;
}

int CVlog::Rewind() { return SetPosition(m_startLogLsn); }

// Finds the first valid block at or after an offset within one chunk of the VLF and makes it
// current. 0 means failure, 1 with *eof set means that the chunk holds no such block, and 1
// without it means that the block is ready to read.
int CVlog::Align(int32_t index, uint64_t offset, int* eof) {
    *eof = 0;
    if (index < 0 || static_cast<size_t>(index) >= m_vlfs.size() || !m_readBuffer) return 0;
    const VLF_ENTRY vlf = m_vlfs[index];
    IFileProxy* proxy = VlfProxy(vlf);
    if (proxy == nullptr) return 0;
    // The VLF's header is no log block: the search starts at the first block.
    if (offset < vlf.firstBlockOffset) offset = vlf.firstBlockOffset;
    // Blocks start on sector boundaries, so the offset is rounded down to one.
    const uint64_t sectorOffset = offset / kLogSectorSize * kLogSectorSize;
    const uint64_t position = vlf.fileOffset + sectorOffset;
    const uint64_t end = VlfReadEnd(index);
    // The chunk stays inside the VLF: bytes beyond it belong to other VLFs.
    const auto chunkLength = [end](uint64_t at) {
        return static_cast<uint32_t>(at >= end ? 0 : (end - at < LOG_CHUNK_SIZE ? end - at : LOG_CHUNK_SIZE));
    };
    PositionAtVlf(index, sectorOffset != 0 ? sectorOffset : vlf.firstBlockOffset);
    // PositionAtVlf takes an offset of 0 for the first block, so the file offset is set again to
    // exactly where the chunk is read.
    m_ctx.fileOffset = position;
    ++m_bufferFills;
    m_ctx.fastEnd = 0;
    uint32_t got = 0;
    const uint32_t length = chunkLength(position);
    if (length != 0 && !proxy->ReadLogFile(VlfFileNumber(vlf), position, length, m_readBuffer.get(), &got)) return 0;
    if (got < kLogSectorSize) {
        SbxLog(LogDebugInfo, "CVlog::Align(), proxy->ReadData() EOF.");
        *eof = 1;
        return 1;
    }
    if ((m_readBuffer[0] & vlf.parity) == 0) {
        SbxLog(LogDebugError, "Parity failure on new chunk.");
        return 0;
    }
    // In a backup copy sector 0 holds the first stored block, elsewhere block 0; the check below
    // needs this base.
    const uint32_t baseBlock = IsBackupCopy(vlf) ? vlf.vlfLsn.blockNum : 0;
    for (uint32_t at = 0; at + sizeof(PACKAGE_HDR) <= got; at += kLogSectorSize) {
        const PACKAGE_HDR hdr = HeaderAt(m_readBuffer.get(), at);
        const uint64_t sector = sectorOffset / kLogSectorSize + at / kLogSectorSize;
        // A header must name its own place. In a backup starting at block 0x10, the header at
        // sector 0x103 must carry block number 0x113. These cheap tests sort out most sectors
        // before ValidatePackage. If blockNum is below the base, the 64-bit difference wraps, and
        // the last test also rejects it.
        if (hdr.lsn.vlfNum != vlf.vlfLsn.vlfNum || hdr.status != 1 ||
            static_cast<uint64_t>(hdr.lsn.blockNum) - baseBlock != sector || hdr.lsn.blockNum < baseBlock)
            continue;
        if (!ValidatePackage(m_readBuffer.get() + at, got - at, vlf.vlfLsn.vlfNum)) continue;
        uint32_t blockAt = at;
        uint64_t blockPosition = position + at;
        if (at + static_cast<uint64_t>(hdr.offsetToNext) > got) {
            // The block runs past the chunk: read again from its start, so
            // that it lies whole in the buffer (a block is shorter than a chunk).
            const uint32_t again = chunkLength(blockPosition);
            if (!proxy->ReadLogFile(VlfFileNumber(vlf), blockPosition, again, m_readBuffer.get(), &got)) return 0;
            blockAt = 0;
            if (hdr.offsetToNext > got || !ValidatePackage(m_readBuffer.get(), got, vlf.vlfLsn.vlfNum)) {
                // Whole, it fails the check: it is passed over like any other
                // sector, and the scan goes on in the chunk read first.
                if (!proxy->ReadLogFile(VlfFileNumber(vlf), position, length, m_readBuffer.get(), &got)) return 0;
                continue;
            }
        }
        m_ctx.bytesInBuffer = got;
        m_ctx.bufferOffset = blockAt;
        m_ctx.fileOffset = blockPosition;
        size_t restoredEnd = 0;
        if (!ReplaceFirstByte(m_readBuffer.get(), got, blockAt, vlf.vlfLsn.vlfNum, vlf.parity, &restoredEnd)) {
            SbxLog(LogDebugError, "%s", kParityText);
            m_ctx.bytesInBuffer = 0;
            return 0;
        }
        // The walk began at this block, so later forward steps up to restoredEnd need no further
        // check or restoring.
        MakeCurrent(blockAt, static_cast<uint32_t>(restoredEnd));
        return 1;
    }
    // Sectors were read but none began a valid block, so the buffer is marked empty and its bytes
    // are not used.
    m_ctx.bytesInBuffer = 0;
    SbxLog(LogDebugInfo, "CVlog::Align(), chunk EOF.");
    *eof = 1;
    return 1;
}
