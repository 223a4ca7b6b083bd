#include "rows/modrow.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/dbobject.h"
#include "rows/format.h"

namespace {

// MODIFY_ROW keeps the row offset of its change where DELETE_ROWS keeps its
// element count.
constexpr uint32_t kModifyOffsetOffset = RawRecord::kDeleteCountOffset;
constexpr uint32_t kFlagBitsOffset = 22;
// A realigned record must fit here, behind up to three bytes of shift.
constexpr uint32_t kRealignLimit = 8200;
// MODIFY_COLUMNS element 0: one entry per region, its row offset first.
constexpr uint32_t kRegionEntrySize = 4;

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

bool SameValue(const uint8_t* a, uint32_t aLength, int aNull, const uint8_t* b, uint32_t bLength, int bNull) {
    if (aNull != bNull) return false;
    if (aNull) return true;
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

}  // namespace

CModRow::CModRow(const CColumnDesc* desc)
    : m_desc(desc), m_before(desc), m_after(desc), m_key(desc != nullptr ? desc->GetKeyDesc() : nullptr) {}

CModRow::~CModRow() {
    if (m_beforeRow != nullptr) TheBufPool.freeBuf(m_beforeRow);
    if (m_afterRow != nullptr) TheBufPool.freeBuf(m_afterRow);
    if (m_copy != nullptr) TheCopyBufPool.freeBuf(m_copy);
    if (m_rebuild != nullptr) TheSqlBufPool.freeBuf(m_rebuild);
}

void* CModRow::operator new(size_t size) {
    assert(size <= static_cast<size_t>(TheModrowPool.GetBufSiz()));
    void* p = size <= static_cast<size_t>(TheModrowPool.GetBufSiz()) ? TheModrowPool.getBuf() : nullptr;
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void CModRow::operator delete(void* p) {
    if (p != nullptr) TheModrowPool.freeBuf(p);
}

int CModRow::Reinitialize(const CColumnDesc* desc) {
    if (desc == nullptr) return 0;
    m_desc = desc;
    m_before.Reinitialize(desc);
    m_after.Reinitialize(desc);
    if (desc->GetKeyDesc() != nullptr)
        m_key.Reinitialize(desc->GetKeyDesc());
    else
        m_key.Clear();
    return 1;
}

int CModRow::GetBuffers() {
    if (m_beforeRow == nullptr) m_beforeRow = static_cast<uint8_t*>(TheBufPool.getBuf());
    if (m_afterRow == nullptr) m_afterRow = static_cast<uint8_t*>(TheBufPool.getBuf());
    if (m_beforeRow == nullptr || m_afterRow == nullptr) return Fail("TheBufPool.getBuf() returned NULL");
    if (m_copy == nullptr) m_copy = static_cast<uint8_t*>(TheCopyBufPool.getBuf());
    if (m_copy == nullptr) return Fail("TheCopyBufPool.getBuf() returned NULL");
    return 1;
}

int CModRow::Realign(const LOGREC_HDR& record) {
    const uint8_t* raw = RawRecordOf(record);
    const uintptr_t inBlock = BlockAddressOf(record) & 3u;
    m_rawLength = record.length;
    if ((reinterpret_cast<uintptr_t>(raw) & 3u) == inBlock) {
        m_raw = raw;
        return 1;
    }
    if (m_rawLength + inBlock > kRealignLimit) return Fail("Realignment buffer is too small");
    std::memcpy(m_copy + inBlock, raw, m_rawLength);
    m_raw = m_copy + inBlock;
    return 1;
}

int CModRow::Begin(const LOGREC_HDR& record) {
    m_baseKnown = m_keyDecoded = m_done = false;
    m_templateVarStart = m_baseLength = m_afterLength = 0;
    m_regionCount = m_regionStart = m_regionEndBefore = m_regionEndAfter = m_regionReach = 0;
    m_templateLocated = false;
    m_columnCursor = 0;
    m_elementCount = 0;
    m_opcode = record.opcode;
    m_flags = record.flagBits;
    if (m_desc == nullptr || record.body == nullptr) return Fail(kInvalidElements);
    if (!GetBuffers() || !Realign(record)) return 0;
    if (m_rawLength < RawRecord::kElementLengthsOffset) return Fail(kInvalidElements);
    m_flags = ByteIo::GetU16(m_raw + kFlagBitsOffset);
    m_modifyOffset = ByteIo::GetU16(m_raw + kModifyOffsetOffset);
    return 1;
}

bool CModRow::TemplateLayoutOf(TemplateLayout* layout) const {
    const uint32_t fixedEnd = m_desc->GetFixedDataLength() + Row::kHeaderSize;
    const uint32_t slots = VarSlotCount(*m_desc);
    // A layout read from a schema file is bounded by nothing but the row:
    // its fixed part, null bitmap and offset table must fit it.
    const uint64_t reach = static_cast<uint64_t>(fixedEnd) + 2 + (m_desc->GetColCnt() + 7) / 8 + 2 + 2ull * slots;
    if (fixedEnd > 0xFFFF || reach > kMaxRowImage) return false;
    static_assert(kMaxRowImage <= 0xFFFF, "a template row's places are 16-bit");
    layout->fixedEnd = static_cast<uint16_t>(fixedEnd);
    layout->slots = static_cast<uint16_t>(slots);
    layout->varCountAt = 0;
    layout->end = static_cast<uint16_t>(fixedEnd + 2);
    if (slots != 0) {
        layout->varCountAt = static_cast<uint16_t>(fixedEnd + 2 + (m_desc->GetColCnt() + 7) / 8);
        layout->end = static_cast<uint16_t>(layout->varCountAt + 2);
    }
    return true;
}

bool CModRow::WritesTemplateLayout(uint32_t offset, uint32_t beforeLength, uint32_t afterLength) const {
    const TemplateLayout& layout = m_keyLayout;
    if (offset >= layout.end) return false;
    // A region that changes the length moves everything behind it in the
    // after row.
    if (beforeLength != afterLength) return true;
    const uint32_t end = offset + beforeLength;
    auto overlaps = [&](uint32_t from, uint32_t to) { return offset < to && from < end; };
    return overlaps(0, Row::kFixedEndOffset + 2) || overlaps(layout.fixedEnd, layout.fixedEnd + 2) ||
           (layout.slots != 0 && overlaps(layout.varCountAt, layout.varCountAt + 2));
}

// With a region that keeps its length, ApplyDiff leaves in each template
// row the region's bytes of that side where the region lies and the fresh
// template's bytes elsewhere.
uint8_t CModRow::KeyRegionRowByte(bool after, uint32_t at) const {
    if (at >= m_keyRegionOffset && at - m_keyRegionOffset < m_keyRegionLength)
        return after ? m_keyRegionAfter[at - m_keyRegionOffset] : m_keyRegionBefore[at - m_keyRegionOffset];
    const TemplateLayout& layout = m_keyLayout;
    if (at == Row::kStatusAOffset) return Row::kHasNullBitmap | (layout.slots != 0 ? Row::kHasVarColumns : 0);
    if (at == Row::kFixedEndOffset) return static_cast<uint8_t>(layout.fixedEnd);
    if (at == Row::kFixedEndOffset + 1) return static_cast<uint8_t>(layout.fixedEnd >> 8);
    if (layout.slots != 0 && at == layout.varCountAt) return static_cast<uint8_t>(layout.slots);
    if (layout.slots != 0 && at == layout.varCountAt + 1u) return static_cast<uint8_t>(layout.slots >> 8);
    return 0;
}

// The checks of CDataRow::LocateColumns for a template row (no length: the
// row area bounds it), on the bytes the rows would hold.
bool CModRow::KeyRegionRowsAttach() const {
    if (m_keyRegions != 1 || !m_keyRegionKeepsLength) return false;
    for (const bool after : {false, true}) {
        const CColumnDesc* desc = after ? m_after.GetDesc() : m_before.GetDesc();
        const uint8_t* region = after ? m_keyRegionAfter : m_keyRegionBefore;
        const uint32_t from = m_keyRegionOffset, to = from + m_keyRegionLength, layoutEnd = m_keyLayout.end;
        auto u16 = [&](uint32_t at) -> uint32_t {
            // Within the region, or past it and the template's own bytes.
            if (at >= from && at + 2 <= to) return ByteIo::GetU16(region + (at - from));
            if (at >= layoutEnd && (at >= to || at + 2 <= from)) return 0;
            return static_cast<uint32_t>(KeyRegionRowByte(after, at) | (KeyRegionRowByte(after, at + 1) << 8));
        };
        const uint32_t limit = kMaxRowImage;
        const uint8_t status = KeyRegionRowByte(after, Row::kStatusAOffset);
        uint32_t pos = u16(Row::kFixedEndOffset);
        if (pos < Row::kHeaderSize || pos + 2 > limit) return false;
        const uint32_t stored = u16(pos);
        const uint32_t count = stored != 0 ? stored : desc->GetColCnt();
        pos += 2;
        if (status & Row::kHasNullBitmap) {
            if (pos + (count + 7) / 8 > limit) return false;
            pos += (count + 7) / 8;
        }
        if (status & Row::kHasVarColumns) {
            if (pos + 2 > limit) return false;
            const uint32_t vars = u16(pos);
            pos += 2;
            if (pos + 2 * vars > limit) return false;
        }
    }
    return true;
}

int CModRow::BuildTemplateRows() {
    // Both rows all zero, as far as the last rows written reached.
    std::memset(m_beforeRow, 0, m_beforeDirty);
    std::memset(m_afterRow, 0, m_afterDirty);
#ifndef NDEBUG
    for (uint32_t i = 0; i < kMaxRowImage; ++i) assert(m_beforeRow[i] == 0 && m_afterRow[i] == 0);
#endif
    m_beforeDirty = m_afterDirty = 0;
    m_templateVarStart = 0;
    TemplateLayout layout;
    if (!TemplateLayoutOf(&layout)) return Fail(kLayoutTooLarge);
    uint8_t status = Row::kHasNullBitmap;
    if (layout.slots != 0) status |= Row::kHasVarColumns;
    for (uint8_t* row : {m_beforeRow, m_afterRow}) {
        row[Row::kStatusAOffset] = status;
        ByteIo::PutU16(row + Row::kFixedEndOffset, static_cast<uint16_t>(layout.fixedEnd));
    }
    m_beforeDirty = m_afterDirty = Row::kFixedEndOffset + 2;
    if (layout.slots != 0) {
        ByteIo::PutU16(m_beforeRow + layout.varCountAt, static_cast<uint16_t>(layout.slots));
        ByteIo::PutU16(m_afterRow + layout.varCountAt, static_cast<uint16_t>(layout.slots));
        m_beforeDirty = m_afterDirty = layout.end;
        m_templateVarStart = layout.end + 2u * layout.slots;
    }
    return 1;
}

int CModRow::LocateFirstElements(CRecordElements* elements) {
    // The record is at its log-block alignment now (realigned if need be).
    if (!elements->Init(m_raw, m_rawLength, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(m_raw)))
        return 0;
    m_elementCount = elements->Count();
    for (uint32_t i = 0; i < 3; ++i) {
        m_element[i] = nullptr;
        m_elementLength[i] = 0;
        if (i < m_elementCount && !elements->Next(&m_element[i], &m_elementLength[i])) return 0;
    }
    return 1;
}

int CModRow::ApplyDiff(uint32_t offset, const uint8_t* before, uint32_t beforeLength, const uint8_t* after,
                       uint32_t afterLength) {
    const uint32_t limit = m_baseKnown ? m_baseLength : kMaxRowImage;
    if (offset > limit || beforeLength > limit - offset || afterLength > kMaxRowImage - offset)
        return Fail(kRegionOutsideRow);
    if (m_baseKnown && m_baseLength - beforeLength + afterLength > kMaxRowImage) return Fail(kRegionOutsideRow);
    if (m_keyOnly) {
        if (m_keyRegions++ == 0) {
            // Within the row area, as checked above.
            m_keyRegionOffset = static_cast<uint16_t>(offset);
            m_keyRegionLength = static_cast<uint16_t>(beforeLength);
            m_keyRegionKeepsLength = beforeLength == afterLength;
            m_keyRegionBefore = before;
            m_keyRegionAfter = after;
        }
        if (m_keyRegions > 2) m_keyRegions = 2;
        m_layoutWritten = m_layoutWritten || WritesTemplateLayout(offset, beforeLength, afterLength);
        return 1;
    }
    if (beforeLength != 0) {
        std::memcpy(m_beforeRow + offset, before, beforeLength);
        std::memcpy(m_afterRow + offset, before, beforeLength);
    }
    if (afterLength != 0) std::memcpy(m_afterRow + offset, after, afterLength);
    // A base row ends at its length; a template row fills its whole area.
    const uint32_t end = m_baseKnown ? m_baseLength : kMaxRowImage;
    const uint32_t rest = std::min(end - offset - beforeLength, kMaxRowImage - offset - afterLength);
    if (m_baseKnown) {
        std::memmove(m_afterRow + offset + afterLength, m_beforeRow + offset + beforeLength, rest);
        m_afterLength = m_baseLength - beforeLength + afterLength;
    } else {
        // The rest of a template row is zero past its written bytes: only
        // those are moved, and the moved-to bytes that were written are
        // zeroed, which leaves the row as moving the whole area would.
        const uint32_t from = offset + beforeLength, to = offset + afterLength;
        m_beforeDirty = std::max(m_beforeDirty, from);
        const uint32_t afterWritten = std::max(m_afterDirty, offset + std::max(beforeLength, afterLength));
        const uint32_t live = m_beforeDirty > from ? std::min(m_beforeDirty - from, rest) : 0;
        std::memmove(m_afterRow + to, m_beforeRow + from, live);
        const uint32_t zeroEnd = std::min(afterWritten, to + rest);
        if (zeroEnd > to + live) std::memset(m_afterRow + to + live, 0, zeroEnd - (to + live));
        m_afterDirty = std::max(afterWritten > to + rest ? afterWritten : 0, to + live);
        m_afterDirty = std::max(m_afterDirty, std::min(afterWritten, to));
    }
    if (m_regionCount++ == 0) m_regionStart = offset;
    m_regionEndBefore = offset + beforeLength;
    m_regionEndAfter = offset + afterLength;
    m_regionReach = std::max(m_regionReach, offset + std::max(beforeLength, afterLength));
    return 1;
}

int CModRow::ApplyModifyRow() {
    CRecordElements elements;
    if (!elements.Init(m_raw, m_rawLength, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(m_raw)))
        return 0;
    if (elements.Count() > 3) return Fail("cannot decode this record, nElements > 3");
    if (!LocateFirstElements(&elements)) return 0;
    return ApplyDiff(m_modifyOffset, m_element[0], m_elementLength[0], m_element[1], m_elementLength[1]);
}

int CModRow::ApplyColumnsToTemplate() {
    CRecordElements elements;
    if (!LocateFirstElements(&elements)) return 0;
    if (m_elementCount < 3) return 1;
    if ((m_elementCount - 3) % 2 != 0) return Fail("not an even number of elements");
    const uint32_t regions = (m_elementCount - 3) / 2;
    if (m_elementLength[0] < kRegionEntrySize * regions) return Fail(kInvalidElements);
    uint32_t previousEnd = 0;
    for (uint32_t r = 0; r < regions; ++r) {
        const uint8_t *before = nullptr, *after = nullptr;
        uint16_t beforeLength = 0, afterLength = 0;
        if (!elements.Next(&before, &beforeLength) || !elements.Next(&after, &afterLength)) return 0;
        const uint32_t offset = ByteIo::GetU16(m_element[0] + kRegionEntrySize * r);
        if (offset < previousEnd) return Fail(kRegionOutOfOrder);
        if (!ApplyDiff(offset, before, beforeLength, after, afterLength)) return 0;
        previousEnd = offset + beforeLength;
    }
    return 1;
}

int CModRow::ApplyModifyColumns() {
    CRecordElements elements;
    if (!LocateFirstElements(&elements)) return 0;
    m_afterLength = m_baseLength;
    if (m_elementCount < 3) return 1;
    if ((m_elementCount - 3) % 2 != 0) return Fail("not an even number of elements");
    if (m_rebuild == nullptr) m_rebuild = static_cast<uint8_t*>(TheSqlBufPool.getBuf());
    if (m_rebuild == nullptr) return Fail("TheSqlBufPool.getBuf() returned NULL");
    const uint32_t regions = (m_elementCount - 3) / 2;
    const bool loggedLengths = (m_flags & kModifyFlagBeforeLengths) != 0;
    if (m_elementLength[0] < kRegionEntrySize * regions || (loggedLengths && m_elementLength[1] < 2 * regions))
        return Fail(kInvalidElements);
    uint32_t s = 0, d = 0;
    for (uint32_t r = 0; r < regions; ++r) {
        const uint8_t *before = nullptr, *after = nullptr;
        uint16_t beforeElement = 0, afterLength = 0;
        if (!elements.Next(&before, &beforeElement) || !elements.Next(&after, &afterLength)) return 0;
        const uint32_t offset = ByteIo::GetU16(m_element[0] + kRegionEntrySize * r);
        const uint32_t beforeLength = loggedLengths ? ByteIo::GetU16(m_element[1] + 2 * r) : beforeElement;
        if (offset < s) return Fail(kRegionOutOfOrder);
        if (offset > m_baseLength || beforeLength > m_baseLength - offset) return Fail(kRegionOutsideRow);
        const uint32_t gap = offset - s;
        if (d + gap + afterLength > kMaxRowImage) return Fail(kRegionOutsideRow);
        std::memcpy(m_rebuild + d, m_beforeRow + s, gap);
        if (!loggedLengths && beforeLength != 0 && std::memcmp(m_beforeRow + offset, before, beforeLength) != 0)
            return Fail("Unable to reconstruct, updates are missing");
        if (afterLength != 0) std::memcpy(m_rebuild + d + gap, after, afterLength);
        d += gap + afterLength;
        s += gap + beforeLength;
    }
    if (s > m_baseLength) return Fail("Unable to reconstruct a row, updates are missing 2");
    const uint32_t rest = m_baseLength - s;
    if (d + rest > kMaxRowImage) return Fail(kRegionOutsideRow);
    std::memcpy(m_rebuild + d, m_beforeRow + s, rest);
    d += rest;
    std::memcpy(m_afterRow, m_rebuild, d);
    m_afterLength = d;
    return 1;
}

// A template row knows only the bytes the record carries. A change that
// stays before the variable column count touches fixed columns and the null
// bitmap, whose places the descriptor gives. A change that reaches the
// variable part can be told only when the record carries the variable count
// and everything behind it: one region starting at or before the count and
// running to the end of each row. Otherwise which variable column changed,
// and where its value starts, is not in the record (the end offset of the
// column before it, or the count that places the data, lies outside it).
bool CModRow::LocateTemplateChange() const {
    if (m_templateVarStart == 0) return true;
    const uint32_t varCountAt = m_templateVarStart - 2 - 2 * VarSlotCount(*m_desc);
    if (m_regionReach <= varCountAt) return true;
    if (m_regionCount != 1 || m_regionStart > varCountAt) return false;
    if (m_regionEndBefore < varCountAt + 2 || m_regionEndAfter < varCountAt + 2) return false;
    return TemplateRowEnd(m_beforeRow) == m_regionEndBefore && TemplateRowEnd(m_afterRow) == m_regionEndAfter;
}

// The end of a template row as its bytes give it; a column count of 0 (not
// written) stands for the descriptor's. 0 when the layout passes the row area.
uint32_t CModRow::TemplateRowEnd(const uint8_t* row) const {
    const uint8_t status = row[Row::kStatusAOffset];
    const uint32_t fixedEnd = ByteIo::GetU16(row + Row::kFixedEndOffset);
    if (fixedEnd < Row::kHeaderSize || fixedEnd + 2 > kMaxRowImage) return 0;
    uint32_t columns = ByteIo::GetU16(row + fixedEnd);
    if (columns == 0) columns = m_desc->GetColCnt();
    uint32_t pos = fixedEnd + 2;
    if (status & Row::kHasNullBitmap) pos += (columns + 7) / 8;
    if ((status & Row::kHasVarColumns) == 0) return pos;
    if (pos + 2 > kMaxRowImage) return 0;
    const uint32_t vars = ByteIo::GetU16(row + pos);
    pos += 2;
    if (vars == 0) return pos;
    if (pos + 2 * vars > kMaxRowImage) return 0;
    return ByteIo::GetU16(row + pos + 2 * (vars - 1)) & ~Row::kVarColumnOutOfRow;
}

int CModRow::AttachRows() {
    if (m_baseKnown) return m_before.SetRow(m_beforeRow, m_baseLength) && m_after.SetRow(m_afterRow, m_afterLength);
    m_templateLocated = LocateTemplateChange();
    return m_before.SetTemplateRow(m_beforeRow, m_templateVarStart) &&
           m_after.SetTemplateRow(m_afterRow, m_templateVarStart);
}

int CModRow::DecodeKeyElement() {
    const CColumnDesc* keyDesc = m_desc->GetKeyColCnt() != 0 ? m_desc->GetKeyDesc() : nullptr;
    if (m_elementCount <= 2 || m_element[2] == nullptr || keyDesc == nullptr) return 1;
    if (!m_key.Reinitialize(keyDesc) || !m_key.SetIndexRow(m_element[2], m_elementLength[2])) return 0;
    m_keyDecoded = true;
    return 1;
}

int CModRow::Decode(const LOGREC_HDR& record) {
    if (!Begin(record)) return 0;
    if (!BuildTemplateRows()) return 0;
    int ok = 0;
    if (m_opcode == LOP_MODIFY_ROW)
        ok = ApplyModifyRow();
    else if (m_opcode == LOP_MODIFY_COLUMNS)
        ok = ApplyColumnsToTemplate();
    else
        return Fail("opcode not supported");
    return ok && AttachRows() && DecodeKeyElement();
}

// Decode refuses a record in its regions, which are checked here as they
// are there, or in attaching the template rows. Attaching can fail only
// when a region wrote or moved the bytes that place the rows' columns, or
// when a row has no text buffer yet (its first attach takes one). Written
// bytes are read from the regions as the rows would hold them; a record
// whose rows cannot be told so, or would not attach, is decoded whole.
int CModRow::DecodeKey(const LOGREC_HDR& record) {
    if (!Begin(record)) return 0;
    if (!TemplateLayoutOf(&m_keyLayout)) return Fail(kLayoutTooLarge);
    if (m_opcode != LOP_MODIFY_ROW && m_opcode != LOP_MODIFY_COLUMNS) return Fail("opcode not supported");
    m_keyOnly = true;
    m_layoutWritten = false;
    m_keyRegions = 0;
    const int ok = m_opcode == LOP_MODIFY_ROW ? ApplyModifyRow() : ApplyColumnsToTemplate();
    m_keyOnly = false;
    if (!ok) return 0;
    if (m_before.TextBuffer() == nullptr || m_after.TextBuffer() == nullptr || m_before.GetDesc() == nullptr ||
        m_after.GetDesc() == nullptr || (m_layoutWritten && !KeyRegionRowsAttach()))
        return Decode(record);
    if (!m_before.IsEmpty()) m_before.Reinitialize(m_desc);
    if (!m_after.IsEmpty()) m_after.Reinitialize(m_desc);
    m_done = true;
    return DecodeKeyElement();
}

int CModRow::DecodeWithBase(const LOGREC_HDR& record, const uint8_t* base, uint32_t baseLength) {
    if (!Begin(record)) return 0;
    if (base == nullptr || baseLength < Row::kHeaderSize || baseLength > kMaxRowImage) return Fail(kInvalidDataRow);
    m_baseKnown = true;
    m_baseLength = baseLength;
    m_beforeDirty = m_afterDirty = kMaxRowImage;
    std::memcpy(m_beforeRow, base, baseLength);
    std::memcpy(m_afterRow, base, baseLength);
    m_afterLength = baseLength;
    int ok = 0;
    if (m_opcode == LOP_MODIFY_ROW)
        ok = ApplyModifyRow();
    else if (m_opcode == LOP_MODIFY_COLUMNS)
        ok = ApplyModifyColumns();
    else
        return Fail("opcode not supported");
    return ok && AttachRows() && DecodeKeyElement();
}

int CModRow::DecodeWithRevisions(const LOGREC_HDR& record, IRevisions& revisions) {
    if (!Begin(record)) return 0;
    CRecordElements elements;
    if (!LocateFirstElements(&elements) || !DecodeKeyElement()) return 0;
    m_baseKnown = true;
    return WalkRevisions(revisions, record.lsn) && AttachRows();
}

// The walk hands out the row's present image first, then after each
// revision the row as it was before that revision. When the revision is the
// record's own, the image handed out just before is the row the record
// wrote, and the one handed out with it the row the record changed.
int CModRow::WalkRevisions(IRevisions& revisions, const LSN& lsn) {
    LSN readLsn{};
    int end = 0;
    uint32_t newerLength = 0, olderLength = 0;
    uint8_t* newer = m_afterRow;
    uint8_t* older = m_beforeRow;
    if (!revisions.Next(&readLsn, newer, kMaxRowImage, &newerLength, &end)) return 0;
    if (end) return Fail("Base Row not found");
    for (;;) {
        if (!revisions.Next(&readLsn, older, kMaxRowImage, &olderLength, &end)) return 0;
        if (end) return Fail("Revision row is not found");
        if (CompareLsn(readLsn, lsn) == 0) break;
        std::swap(newer, older);
        newerLength = olderLength;
    }
    m_beforeRow = older;
    m_afterRow = newer;
    m_beforeDirty = m_afterDirty = kMaxRowImage;
    m_baseLength = olderLength;
    m_afterLength = newerLength;
    return 1;
}

int CModRow::DecodeInsDelPair(const LOGREC_HDR& deleteRecord, const LOGREC_HDR& insertRecord) {
    m_baseKnown = m_keyDecoded = m_done = false;
    m_templateVarStart = 0;
    m_regionCount = 0;
    m_templateLocated = false;
    m_columnCursor = 0;
    if (deleteRecord.opcode != LOP_DELETE_ROWS || insertRecord.opcode != LOP_INSERT_ROWS)
        return Fail("opcode not supported");
    if (!m_before.DecodeData(deleteRecord) || !m_after.DecodeData(insertRecord)) return 0;
    m_baseKnown = true;
    return 1;
}

int CModRow::GetNextModifyData(const char16_t** name, const char** before, const char** after, int* end,
                               ChangedColumn* changed) {
    *name = nullptr;
    *before = *after = nullptr;
    *end = 0;
    if (m_done) {
        *end = 1;
        return 1;
    }
    if (!m_baseKnown && !m_templateLocated) {
        // Which variable column changed cannot be told without the row.
        char* b = m_before.TextBuffer();
        char* a = m_after.TextBuffer();
        if (b == nullptr || a == nullptr) return Fail(kInvalidDataRow);
        std::memcpy(b, "0x", 2);
        BytesToHex(m_element[0], b + 2, m_elementLength[0]);
        std::memcpy(a, "0x", 2);
        BytesToHex(m_element[1], a + 2, m_elementLength[1]);
        *name = u"not determined";
        *before = b;
        *after = a;
        m_done = true;
        return 1;
    }
    const CColumnDesc* desc = m_before.GetDesc();
    if (desc == nullptr || m_before.IsEmpty() || m_after.IsEmpty()) {
        m_done = true;
        *end = 1;
        return 1;
    }
    // Columns whose bytes are the same on both sides did not change; an
    // update that changes only letter case is a change.
    const int raw = m_baseKnown ? 0 : 1;
    for (; m_columnCursor < desc->GetColCnt(); ++m_columnCursor) {
        const uint8_t *b = nullptr, *a = nullptr;
        uint32_t bLength = 0, aLength = 0;
        int bNull = 1, aNull = 1, bFound = 0, aFound = 0;
        if (!m_before.GetColumnRaw(m_columnCursor, &b, &bLength, &bNull, &bFound) ||
            !m_after.GetColumnRaw(m_columnCursor, &a, &aLength, &aNull, &aFound))
            return 0;
        // Bit columns share their bytes: a bit is the same when its own bit
        // is, whatever its neighbours do.
        const CColumn& column = desc->GetColumn(m_columnCursor);
        if (column.xtype == XType::kBit && !bNull && !aNull && b != nullptr && a != nullptr &&
            column.bitpos / 8u < bLength && column.bitpos / 8u < aLength) {
            if (GetBitValue(column.bitpos, b) == GetBitValue(column.bitpos, a)) continue;
        } else if (SameValue(b, bLength, bNull, a, aLength, aNull)) {
            continue;
        }
        uint8_t beforeType = 0, afterType = 0;
        int beforeNull = 0, afterNull = 0, rowEnd = 0;
        const char16_t* afterName = nullptr;
        if (!m_before.GetColumnValue(name, before, &beforeType, &rowEnd, static_cast<int32_t>(m_columnCursor), 0, raw,
                                     &beforeNull) ||
            !m_after.GetColumnValue(&afterName, after, &afterType, &rowEnd, static_cast<int32_t>(m_columnCursor), 0,
                                    raw, &afterNull))
            return 0;
        if (changed != nullptr) {
            changed->index = m_columnCursor;
            changed->beforeType = beforeType;
            changed->afterType = afterType;
            changed->beforeNull = beforeNull;
            changed->afterNull = afterNull;
        }
        ++m_columnCursor;
        return 1;
    }
    m_done = true;
    *end = 1;
    return 1;
}

int CModRow::GetNextKeyData(const char16_t** name, const char** value, int* end, int* isNull, int form) {
    if (isNull != nullptr) *isNull = 0;
    if (!m_keyDecoded) {
        *name = nullptr;
        *value = nullptr;
        *end = 1;
        return 1;
    }
    return m_key.GetNextKeyData(name, value, end, isNull, form);
}

int CModRow::GetUniqueifier(int32_t* value) { return m_key.GetUniqueifier(value); }
