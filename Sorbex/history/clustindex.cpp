/*
 * Walks a clustered index from its root to a data page by reading one page at a time through the
 * file proxy. Descend owns the loop and the damage checks, and each public search hands it a step
 * that either finishes on a non-index page or names the next child through ChildSlot and
 * ChildPointer. Comparisons attach the row to one of two member decoders, so searches on one
 * object share that state and cannot overlap. Initialize must succeed first: until it sets the key
 * descriptor, the searches return 0.
 */
#include "history/clustindex.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CvFormat.h"
#include "log/FileProxy.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "rows/column.h"

namespace {

// A non-leaf index row: the status byte, the key's fixed columns, then the
// child's page number (u32) and file id (u16).
constexpr uint32_t kChildPointerSize = 6;

// The bytes from a row of the page to the page's end.
uint32_t AvailableAfter(const BYTE* page, const BYTE* row) {
    // The row must lie inside the page, or the unsigned result is meaningless. In an 8192-byte
    // page, a row at offset 96 leaves 8096 bytes.
    return Page::kSize - static_cast<uint32_t>(row - page);
}

// The count is signed, so a stored value above 32767 turns negative and the slot loops do not run
// at all.
int16_t SlotCount(const BYTE* page) { return static_cast<int16_t>(ByteIo::GetU16(page + Page::kSlotCountOffset)); }

// Returns 0 so that a caller can log, set the last error and fail in one return statement.
int Fail(const std::string& text) {
    DiagPrint(5, "%s", text.c_str());
    SbxSetLastErrorMsg(text.c_str());
    return 0;
}

// The slot of a non-leaf page to descend through: the one before the first
// index row (from slot 1 on) under which `below` places the sought key,
// else the last. Slot 0 holds the lowest key of the level and is not
// compared: a key below the others descends through it. 0 when a slot
// cannot be read.
int ChildSlot(const BYTE* page, const std::function<bool(const BYTE* row, uint32_t length)>& below, uint16_t* slot) {
    *slot = 0;
    const int16_t slots = SlotCount(page);
    // An empty page also yields success with slot 0, so the caller has to make sure that a row
    // exists there.
    if (slots < 2) return 1;
    const uint32_t fixedLength = ByteIo::GetU16(page + Page::kFixedLengthOffset);
    // With keys 10, 20 and 30 in slots 1 to 3, a sought 25 first falls below slot 3, so slot 2 is
    // taken. For a sought 20 the predicate decides: a strict one stops at slot 3 and gives 2,
    // while one that accepts equality stops at slot 2 and gives 1.
    for (int s = 1; s < slots; ++s) {
        const BYTE* row = nullptr;
        GetRowFromPage(page, static_cast<uint16_t>(s), &row);
        if (row == nullptr) return 0;
        if (GetRowType(row) != Row::kIndex) continue;
        if (below(row, GetIndexRowLength(row, fixedLength, AvailableAfter(page, row)))) {
            *slot = static_cast<uint16_t>(s - 1);
            return 1;
        }
    }
    *slot = static_cast<uint16_t>(slots - 1);
    return 1;
}

}  // namespace

CClustIndex::CClustIndex(IFileProxy* fileProxy) : m_fileProxy(fileProxy), m_indexRow(nullptr), m_dataRow(nullptr) {
    m_indexRow.Clear();
    m_dataRow.Clear();
}

CClustIndex::~CClustIndex() {
    m_indexRow.FreeBuffer();
    m_dataRow.FreeBuffer();
}

int CClustIndex::Initialize(const CColumnDesc* desc) {
    if (desc == nullptr || desc->GetColCnt() == 0 || desc->GetKeyColCnt() == 0 || desc->GetKeyDesc() == nullptr)
        return 0;
    if (!m_indexRow.Reinitialize(desc->GetKeyDesc()) || !m_dataRow.Reinitialize(desc)) return 0;
    // The descriptors are stored only after both decoders are bound, so a failed first call leaves
    // the searches disabled. They are kept as plain pointers, so the descriptor must outlive its
    // use here.
    m_desc = desc;
    m_keyDesc = desc->GetKeyDesc();
    return 1;
}

int CClustIndex::Descend(const PageId& root, uint32_t objectId, const char* caller, const PageStep& step) {
    // The pages of this descent: a child pointer that names one of them
    // again would make the descent go round for ever.
    std::vector<PageId> visited;
    PageId current = root;
    // The bound is inclusive: the root is level 0, so up to 33 pages are read before the descent
    // is given up.
    for (uint32_t level = 0; level <= kMaxLevels; ++level) {
        if (std::any_of(visited.begin(), visited.end(), [&](const PageId& p) { return EqualPageId(p, current); }))
            return Fail(CvFormat("CClustIndex::%s(), the clustered index of object %u leads back to page %x:%x: "
                                 "the index is damaged",
                                 caller, objectId, current.file, current.page));
        visited.push_back(current);
        BYTE* page = nullptr;
        if (!m_fileProxy->ReadPage(current.file, current.page, objectId, &page) || page == nullptr) return 0;
        const uint32_t owner = ByteIo::GetU32(page + Page::kObjectIdOffset);
        // An objectId of 0 turns the owner check off.
        if (objectId != 0 && owner != objectId)
            return Fail(CvFormat("CClustIndex::%s(), page %x:%x of the clustered index of object %u belongs to "
                                 "object %u: the index is damaged",
                                 caller, current.file, current.page, objectId, owner));
        int done = 0;
        // Both `at` and `child` refer to `current`, so a step must finish with `at` before it
        // writes the child.
        const int ok = step(page, current, &current, &done);
        // A step may set done and still return 0, which is how FindRow reports a key missing from
        // the data page. Otherwise `current` now names the child to read.
        if (done || !ok) return ok;
    }
    return Fail(CvFormat("CClustIndex::%s(), the clustered index of object %u is deeper than %u levels: the "
                         "index is damaged",
                         caller, objectId, kMaxLevels));
}

int CClustIndex::FindRow(const PageId& root, uint32_t objectId, CDataRow* soughtKey, int32_t soughtUniqueifier,
                         PageId* pageId, uint16_t* slot, int* found) {
    *found = 0;
    *slot = 0;
    *pageId = PageId{0, 0};
    if (m_keyDesc == nullptr || m_fileProxy == nullptr || soughtKey == nullptr) return 0;
    return Descend(root, objectId, "FindRow", [&](const BYTE* page, const PageId& at, PageId* child, int* done) {
        uint16_t foundSlot = 0;
        // Whatever is not an index page is taken as the leaf level and ends the descent.
        if (page[Page::kTypeOffset] != Page::kPageTypeIndex) {
            *done = 1;
            // The outputs were zeroed on entry and are written only after a match, so a miss
            // leaves them zero.
            if (!SearchDataPage(page, soughtKey, soughtUniqueifier, &foundSlot)) return 0;
            *slot = foundSlot;
            *pageId = at;
            *found = 1;
            return 1;
        }
        return static_cast<int>(SearchIndexPage(page, soughtKey, soughtUniqueifier, &foundSlot) &&
                                ChildPointer(page, foundSlot, child));
    });
}

int CClustIndex::ChildPointer(const BYTE* page, uint16_t slot, PageId* child) {
    const BYTE* row = nullptr;
    GetRowFromPage(page, slot, &row);
    if (row == nullptr) return 0;
    const uint32_t length =
        GetIndexRowLength(row, ByteIo::GetU16(page + Page::kFixedLengthOffset), AvailableAfter(page, row));
    // The pointer follows the fixed key columns directly. With one status byte and a 4-byte key it
    // starts at offset 5, so the row needs at least 11 bytes: the page number in 5 to 8, the file
    // id in 9 and 10.
    const uint32_t at = Row::kStatusBOffset + m_keyDesc->GetFixedDataLength();
    // Checked before the reads below, so that a short or unmeasurable row never supplies a child
    // pointer.
    if (length == 0 || at + kChildPointerSize > length) return 0;
    child->page = ByteIo::GetU32(row + at);
    child->file = ByteIo::GetU16(row + at + 4);
    return 1;
}

int CClustIndex::FirstDataPage(const PageId& root, uint32_t objectId, PageId* leaf) {
    *leaf = PageId{0, 0};
    if (m_keyDesc == nullptr || m_fileProxy == nullptr) return 0;
    return Descend(root, objectId, "FirstDataPage", [&](const BYTE* page, const PageId& at, PageId* child, int* done) {
        if (page[Page::kTypeOffset] != Page::kPageTypeIndex) {
            *done = 1;
            *leaf = at;
            return 1;
        }
        // Slot 0 of every level holds its lowest key.
        return static_cast<int>(SlotCount(page) >= 1 && ChildPointer(page, 0, child));
    });
}

int CClustIndex::FindLeafPage(const PageId& root, uint32_t objectId, const KeyOrder& order, PageId* leaf) {
    *leaf = PageId{0, 0};
    if (m_keyDesc == nullptr || m_fileProxy == nullptr) return 0;
    return Descend(root, objectId, "FindLeafPage", [&](const BYTE* page, const PageId& at, PageId* child, int* done) {
        if (page[Page::kTypeOffset] != Page::kPageTypeIndex) {
            *done = 1;
            *leaf = at;
            return 1;
        }
        uint16_t chosen = 0;
        const auto below = [&](const BYTE* row, uint32_t length) {
            // The row must be attached before `order` reads the decoder, hence the order of the
            // tests. A row that cannot be attached counts as not below, and the scan goes on to
            // the next slot.
            return length != 0 && m_indexRow.SetNonLeafIndexRow(row, length) && order(m_indexRow) <= 0;
        };
        // The slot count is tested first because ChildSlot reports success with slot 0 even for an
        // empty page.
        return static_cast<int>(SlotCount(page) >= 1 && ChildSlot(page, below, &chosen) &&
                                ChildPointer(page, chosen, child));
    });
}

int CClustIndex::SearchIndexPage(const BYTE* page, CDataRow* soughtKey, int32_t soughtUniqueifier, uint16_t* slot) {
    // The comparison is strict, so an index row equal to the sought key is itself descended
    // through, not the one before it.
    return ChildSlot(
        page, [&](const BYTE* row, uint32_t length) { return CompareKey(row, length, soughtKey, soughtUniqueifier) < 0; },
        slot);
}

int CClustIndex::SearchDataPage(const BYTE* page, CDataRow* soughtKey, int32_t soughtUniqueifier, uint16_t* slot) {
    *slot = 0;
    const int16_t slots = SlotCount(page);
    // Scans the slots in turn without relying on their order. A row that cannot be decoded
    // compares as 1 and is passed over, but a slot that cannot be read ends the search.
    for (int s = 0; s < slots; ++s) {
        const BYTE* row = nullptr;
        GetRowFromPage(page, static_cast<uint16_t>(s), &row);
        if (row == nullptr) return 0;
        const uint8_t type = GetRowType(row);
        // Ghost data rows take part too, so a match can be a row that is already marked as
        // deleted.
        if (type != Row::kPrimary && type != Row::kForwarded && type != Row::kGhostData) continue;
        const uint32_t length = GetRowLength(row, AvailableAfter(page, row));
        if (CompareKey(row, length, soughtKey, soughtUniqueifier) == 0) {
            *slot = static_cast<uint16_t>(s);
            return 1;
        }
    }
    return 0;
}

int CClustIndex::CompareKey(const uint8_t* row, uint32_t length, CDataRow* soughtKey, int32_t soughtUniqueifier) {
    // The row's own type picks the decoder, because index rows are laid out by the key descriptor
    // and data rows by the table's.
    return GetRowType(row) == Row::kIndex ? CompareKeyInIdx(row, length, soughtKey, soughtUniqueifier)
                                          : CompareKeyInRow(row, length, soughtKey, soughtUniqueifier);
}

int CClustIndex::CompareKeyInRow(const uint8_t* row, uint32_t length, CDataRow* soughtKey, int32_t soughtUniqueifier) {
    // A length of 0 would let the decoder read a whole page from the row.
    if (m_desc == nullptr || length == 0 || !m_dataRow.SetRow(row, length)) return 1;
    return CompareAttached(m_dataRow, soughtKey, soughtUniqueifier);
}

int CClustIndex::CompareKeyInIdx(const uint8_t* row, uint32_t length, CDataRow* soughtKey, int32_t soughtUniqueifier) {
    if (m_desc == nullptr || length == 0 || !m_indexRow.SetNonLeafIndexRow(row, length)) return 1;
    return CompareAttached(m_indexRow, soughtKey, soughtUniqueifier);
}

// Compares column by column in key order, and the first difference decides. A sought (5, NULL)
// against a row (5, 3) ties on the first column and gives -1 on the second. The row must already
// be attached to rowDecoder.
int CClustIndex::CompareAttached(CDataRow& rowDecoder, CDataRow* soughtKey, int32_t soughtUniqueifier) {
    for (uint32_t i = 0; i < m_keyDesc->GetColCnt(); ++i) {
        const uint8_t* rowBytes = nullptr;
        const uint8_t* soughtBytes = nullptr;
        uint32_t rowLength = 0, soughtLength = 0;
        int rowNull = 0, soughtNull = 0;
        if (!rowDecoder.GetKeyColumnRaw(&rowBytes, &rowLength, &rowNull, i) ||
            !soughtKey->GetKeyColumnRaw(&soughtBytes, &soughtLength, &soughtNull, i))
            return 1;
        // NULL orders below every value, as in the server's indexes.
        if (rowNull || soughtNull) {
            if (rowNull && soughtNull) continue;
            return rowNull ? 1 : -1;
        }
        // The sought value goes first, which keeps the sign as sought minus row.
        const int order = CompareKeyValue(soughtBytes, soughtLength, rowBytes, rowLength, m_keyDesc->GetColumn(i));
        if (order != 0) return order;
    }
    // Under a unique key the columns alone decide, and soughtUniqueifier is ignored.
    if (m_keyDesc->IsUniqueKey()) return 0;
    // The first row of equal key columns has uniqueifier 0 and stores none;
    // the decoder gives 0 for it.
    int32_t stored = 0;
    rowDecoder.GetUniqueifier(&stored);
    // Compared as unsigned, so a uniqueifier held as -1 becomes 4294967295 and sorts above 5, not
    // below 0.
    const uint32_t a = static_cast<uint32_t>(soughtUniqueifier), b = static_cast<uint32_t>(stored);
    // Explicit comparisons are used because a subtraction would wrap: 0 minus 1 is a large
    // positive number in uint32_t.
    return a > b ? 1 : (a < b ? -1 : 0);
}
