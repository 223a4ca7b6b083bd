#include "rows/blob.h"

#include <cstring>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/TextFormat.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "rows/format.h"
#include "rows/page.h"
#include "log/vlog.h"

namespace {

constexpr uint8_t kNoStamp[TextTree::kStampSize] = {};
// The in-row root's links that a row can hold.
constexpr uint32_t kMaxInRowLinks = (Page::kSize - TextTree::kInRowRootHeader) / TextTree::kShortLinkSize;
// The bytes of the value buffer that hold data: two stay for the NUL.
constexpr uint32_t kValueSpace = kBlobBufferSize - 2;

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

uint64_t LinkKey(const BlobLink& link) {
    return (static_cast<uint64_t>(link.page) << 32) | (static_cast<uint64_t>(link.file) << 16) | link.slot;
}

bool SameLocator(const uint8_t* record, const BlobLink& link) {
    return ByteIo::GetU32(record + RawRecord::kPublicBodyOffset) == link.page &&
           ByteIo::GetU16(record + RawRecord::kPublicBodyOffset + 4) == link.file &&
           ByteIo::GetU16(record + RawRecord::kPublicBodyOffset + 6) == link.slot;
}

}  // namespace

CBlob::CBlob() {
    m_value = static_cast<uint8_t*>(TheBlobBufPool.getBuf());
    m_text = static_cast<uint8_t*>(TheBlobBufPool.getBuf());
}

CBlob::~CBlob() {
    if (m_value != nullptr) TheBlobBufPool.freeBuf(m_value);
    if (m_text != nullptr) TheBlobBufPool.freeBuf(m_text);
    if (m_fragment != nullptr) TheTmpBufPool.freeBuf(m_fragment);
    if (m_page != nullptr) TheTmpBufPool.freeBuf(m_page);
    if (m_ownsNext) delete m_next;
}

void CBlob::SetNext(CBlob* next, bool owned) {
    if (m_ownsNext) delete m_next;
    m_next = next;
    m_ownsNext = owned;
}

void CBlob::SetRid(uint32_t rid) {
    for (CBlob* b = this; b != nullptr; b = b->m_next) b->m_rid = rid;
}

void CBlob::SetColumnIndex(int32_t index) {
    for (CBlob* b = this; b != nullptr; b = b->m_next) b->m_columnIndex = index;
}

int CBlob::StoreFragment(const uint8_t*, uint32_t, int32_t) { return 1; }

int CBlob::ReadFragment(const BlobLink&, const uint8_t*, uint32_t) { return 1; }

uint8_t* CBlob::FragmentBuffer() {
    if (m_fragment == nullptr) m_fragment = static_cast<uint8_t*>(TheTmpBufPool.getBuf());
    return m_fragment;
}

int CBlob::Visit(const BlobLink& link, uint32_t depth) {
    if (depth > kMaxBlobTreeDepth || ++m_fragments > kMaxBlobFragments) return Fail(kBlobTooDeep);
    const uint64_t key = LinkKey(link);
    for (uint32_t i = 0; i < depth; ++i)
        if (m_path[i] == key) return Fail(kBlobLinkCycle);
    m_path[depth] = key;
    return 1;
}

int CBlob::TakeData(const uint8_t* data, uint32_t length) {
    if (m_next != nullptr) {
        if (!m_next->StoreFragment(data, length, 0)) return 0;
        m_total += length;
        return 1;
    }
    if (m_total < kValueSpace) {
        const uint32_t room = kValueSpace - m_total;
        std::memcpy(m_value + m_total, data, length < room ? length : room);
    }
    if (length > kValueSpace || m_total > kValueSpace - length) m_truncated = true;
    m_total += length;
    if (m_limit != 0 && m_total >= m_limit) m_stop = true;
    return 1;
}

int CBlob::WalkLinks(const uint8_t* links, uint32_t count, uint32_t linkSize, uint32_t pageAt, uint32_t fileAt,
                     uint32_t slotAt, const uint8_t* stamp, uint32_t depth) {
    // The node's bytes are overwritten by the reads of its children.
    BlobLink children[kMaxInRowLinks];
    uint8_t parentStamp[TextTree::kStampSize];
    if (count > kMaxInRowLinks) return Fail(kBlobFragmentDamaged);
    std::memcpy(parentStamp, stamp, sizeof parentStamp);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* link = links + linkSize * i;
        children[i] = {ByteIo::GetU32(link + pageAt), ByteIo::GetU16(link + fileAt), ByteIo::GetU16(link + slotAt)};
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (m_stop) {
            m_truncated = true;
            break;
        }
        if (!ReadFragment(children[i], parentStamp, depth + 1)) return 0;
    }
    return 1;
}

int CBlob::WalkFragment(const uint8_t* fragment, uint32_t length, const uint8_t* /*stamp*/, uint32_t depth) {
    using namespace TextTree;
    if (length < kFragmentMinimum) return Fail(kBlobFragmentDamaged);
    const uint8_t* own = fragment + kFragmentStamp;
    switch (fragment[kFragmentKind]) {
    case kSmallRoot: {
        if (length < kSmallRootData) return Fail(kBlobFragmentDamaged);
        const uint32_t n = ByteIo::GetU16(fragment + kSmallRootLength);
        if (n > length - kSmallRootData) return Fail(kBlobFragmentDamaged);
        return TakeData(fragment + kSmallRootData, n);
    }
    case kData:
        return TakeData(fragment + kDataStart, length - kDataStart);
    case kLargeRoot: {
        if (length < kLargeRootLinks) return Fail(kBlobFragmentDamaged);
        const uint32_t count = fragment[kLinkCount];
        if (count * kLongLinkSize > length - kLargeRootLinks) return Fail(kBlobFragmentDamaged);
        return WalkLinks(fragment + kLargeRootLinks, count, kLongLinkSize, kLongLinkPage, kLongLinkFile,
                         kLongLinkSlot, own, depth);
    }
    case kInternal: {
        if (length < kInternalLinks) return Fail(kBlobFragmentDamaged);
        const uint32_t count = fragment[kLinkCount];
        if (count * kShortLinkSize > length - kInternalLinks) return Fail(kBlobFragmentDamaged);
        return WalkLinks(fragment + kInternalLinks, count, kShortLinkSize, kShortLinkPage, kShortLinkFile,
                         kShortLinkSlot, own, depth);
    }
    default:
        return 1;
    }
}

int CBlob::ReadPageFragment(IFileProxy* proxy, uint32_t objectId, const BlobLink& link, uint32_t* length) {
    *length = 0;
    if (m_page == nullptr) m_page = static_cast<uint8_t*>(TheTmpBufPool.getBuf());
    uint8_t* fragment = FragmentBuffer();
    if (m_page == nullptr || fragment == nullptr) return Fail("TheTmpBufPool.getBuf() returned NULL");
    BYTE* page = m_page;
    const BYTE* row = nullptr;
    if (!ReadPageRow(proxy, objectId, link.file, link.page, link.slot, &page, &row)) return 0;
    if (row == nullptr) return Fail(kBlobFragmentMissing);
    const uint32_t offset = static_cast<uint32_t>(row - page);
    if (offset + TextTree::kFragmentMinimum > Page::kSize) return Fail(kBlobFragmentDamaged);
    const uint32_t n = ByteIo::GetU16(row + TextTree::kFragmentLength);
    if (n < TextTree::kFragmentMinimum || n > Page::kSize - offset) return Fail(kBlobFragmentDamaged);
    std::memcpy(fragment, row, n);
    *length = n;
    return 1;
}

int CBlob::GetValueText(const uint8_t* value, uint32_t length, uint8_t xtype, int wide, const char** text,
                        int* truncated) {
    *text = "";
    *truncated = 0;
    if (m_value == nullptr || m_text == nullptr) return Fail("TheBlobBufPool.getBuf() returned NULL");
    std::memset(m_value, 0, kBlobBufferSize);
    m_text[0] = m_text[1] = 0;
    *text = reinterpret_cast<const char*>(m_text);
    if (length == 0) return 0;
    m_total = 0;
    m_fragments = 0;
    m_truncated = m_stop = false;
    int ok = 0;
    if (length >= 2 && ByteIo::GetU16(value) != 0) {
        // An in-row root: an internal node of the links behind its header.
        const uint32_t count = length < TextTree::kInRowRootHeader
                                   ? 0
                                   : (length - TextTree::kInRowRootHeader) / TextTree::kShortLinkSize;
        ok = WalkLinks(value + TextTree::kInRowRootHeader, count, TextTree::kShortLinkSize, TextTree::kShortLinkPage,
                       TextTree::kShortLinkFile, TextTree::kShortLinkSlot, kNoStamp, 0);
    } else if (length >= TextTree::kPointerSize) {
        const BlobLink root{ByteIo::GetU32(value + TextTree::kPointerPage), ByteIo::GetU16(value + TextTree::kPointerFile),
                            ByteIo::GetU16(value + TextTree::kPointerSlot)};
        ok = ReadFragment(root, value + TextTree::kPointerStamp, 1);
    } else {
        Fail(kBlobFragmentDamaged);
    }
    if (!ok) {
        std::memset(m_value, 0, kBlobBufferSize);
        if (m_next != nullptr) m_next->StoreFragment(nullptr, 0, -1);
        return 0;
    }
    if (m_next != nullptr) return 1;
    const uint32_t bytes = m_total < kValueSpace ? m_total : kValueSpace;
    char* out = reinterpret_cast<char*>(m_text);
    bool cut = m_truncated;
    if (xtype == XType::kNText) {
        const uint32_t units = bytes / 2;
        if (wide) {
            std::memcpy(out, m_value, units * 2);
            out[units * 2] = out[units * 2 + 1] = '\0';
        } else {
            WideToMultiByte(reinterpret_cast<const char16_t*>(m_value), out, units, kBlobBufferSize);
        }
    } else if (xtype == XType::kText) {
        if (wide) {
            MultiByteToWide(reinterpret_cast<const char*>(m_value), reinterpret_cast<char16_t*>(out), bytes,
                            kBlobBufferSize / 2);
        } else {
            std::memcpy(out, m_value, bytes);
            out[bytes] = '\0';
        }
    } else {
        // "0x" and two digits a byte, as much as the text holds (half as
        // many characters when the text is UTF-16).
        const uint32_t room = (wide ? kBlobBufferSize / 2 : kBlobBufferSize) - 3;
        const uint32_t shown = bytes < room / 2 ? bytes : room / 2;
        if (shown < bytes) cut = true;
        out[0] = '0';
        out[1] = 'x';
        BytesToHex(m_value, out + 2, shown);
        if (wide) WidenInPlace(out, kBlobBufferSize);
    }
    *truncated = cut ? 1 : 0;
    return 1;
}

int CSalvageBlob::ReadFragment(const BlobLink& link, const uint8_t* stamp, uint32_t depth) {
    uint32_t length = 0;
    if (!Visit(link, depth) || !ReadPageFragment(m_proxy, m_objectId, link, &length)) return 0;
    if (stamp != nullptr && std::memcmp(m_fragment + TextTree::kFragmentStamp, stamp, TextTree::kStampSize) != 0)
        return Fail(kBlobStampMismatch);
    return WalkFragment(m_fragment, length, stamp, depth);
}

CLogBlob::CLogBlob(IFileProxy* proxy, CVlog* vlog, const LOGREC_HDR& record)
    : m_proxy(proxy),
      m_vlog(vlog),
      m_lsn(record.lsn),
      m_beginLsn(record.beginLsn),
      m_xactId(record.xactId),
      m_opcode(record.opcode),
      m_objectId(ByteIo::GetU32(record.rowLocator + kRowLocatorObjectIdOffset)) {}

int CLogBlob::SearchTransaction(const BlobLink& link, uint32_t* length, bool* found) {
    *length = 0;
    *found = false;
    if (m_vlog == nullptr || IsNullLsn(m_beginLsn)) return 1;
    uint8_t* fragment = FragmentBuffer();
    if (fragment == nullptr) return Fail("TheTmpBufPool.getBuf() returned NULL");
    if (!m_vlog->SetPosition(m_beginLsn)) return 0;
    for (;;) {
        const uint8_t* record = nullptr;
        LSN lsn{};
        if (!m_vlog->GetNextRecord(&record, &lsn)) return 0;
        if (record == nullptr) break;
        const uint32_t recordLength = ByteIo::GetU16(record + kLogRecordLengthOffset);
        if (recordLength < kLogRecordHeaderSize || ByteIo::GetU32(record + kLogRecordXactOffset) != m_xactId.low ||
            ByteIo::GetU16(record + kLogRecordXactHighOffset) != m_xactId.high)
            continue;
        const uint8_t op = record[kLogRecordOpcodeOffset];
        if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) break;
        if (recordLength < RawRecord::kElementLengthsOffset || !SameLocator(record, link)) continue;
        if (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS) {
            const uint32_t n = ByteIo::GetU16(record + RawRecord::kElementLengthsOffset);
            if (n > recordLength - RawRecord::kFirstElementOffset || n > Page::kSize) return Fail(kBlobFragmentDamaged);
            std::memcpy(fragment, record + RawRecord::kFirstElementOffset, n);
            *length = n;
            *found = true;
        } else if (op == LOP_MODIFY_ROW && *found) {
            // Its pieces in order at the record's offset: the last, the image
            // after the change, stays.
            const uint32_t offset = ByteIo::GetU16(record + RawRecord::kDeleteCountOffset);
            CRecordElements pieces;
            if (!pieces.Init(record, recordLength, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(record)))
                return 0;
            for (uint32_t i = 0; i < pieces.Count(); ++i) {
                const uint8_t* piece = nullptr;
                uint16_t n = 0;
                if (!pieces.Next(&piece, &n)) return 0;
                if (offset + n > Page::kSize) return Fail(kBlobFragmentDamaged);
                std::memcpy(fragment + offset, piece, n);
                if (i + 1 == pieces.Count() && offset + n > *length) *length = offset + n;
            }
        }
    }
    return m_vlog->SetPosition(m_lsn);
}

int CLogBlob::ReadFragment(const BlobLink& link, const uint8_t* stamp, uint32_t depth) {
    if (!Visit(link, depth)) return 0;
    uint32_t length = 0;
    bool found = false;
    if (!SearchTransaction(link, &length, &found)) return 0;
    if (!found) {
        // Only a deleted row's value is still on its page.
        if (m_opcode != LOP_DELETE_ROWS) return Fail(kBlobFragmentMissing);
        if (!ReadPageFragment(m_proxy, m_objectId, link, &length)) return 0;
        if (stamp != nullptr && std::memcmp(m_fragment + TextTree::kFragmentStamp, stamp, TextTree::kStampSize) != 0)
            return Fail(kBlobStampMismatch);
    }
    return WalkFragment(m_fragment, length, stamp, depth);
}
