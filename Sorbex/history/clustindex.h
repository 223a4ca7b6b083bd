// Search of a clustered index: from the index's root page down through the
// non-leaf index pages to the data page and slot of the row with a given
// clustered key and uniqueifier. Pages come through the handle's file proxy.
#pragma once

#include <cstdint>
#include <functional>

#include "CvTypes.h"
#include "rows/datarow.h"
#include "rows/page.h"

class CColumnDesc;
class IFileProxy;

class CClustIndex {
public:
    // Levels a descent may take. SQL Server's B-trees of 8 KB pages stay far
    // below it; a chain of child pointers this long is a damaged index.
    static constexpr uint32_t kMaxLevels = 32;

    explicit CClustIndex(IFileProxy* fileProxy);
    // Returns the decoders' text buffers.
    ~CClustIndex();
    CClustIndex(const CClustIndex&) = delete;
    CClustIndex& operator=(const CClustIndex&) = delete;

    // 1 when the descriptor has columns and a clustered key and both
    // decoders bind to it; else 0.
    int Initialize(const CColumnDesc* desc);

    // The data page and slot of the row whose key columns equal those of
    // soughtKey (a decoder the caller has filled, with the table's
    // descriptor or its key descriptor) and whose uniqueifier is
    // soughtUniqueifier (0 for a unique key): 1 with *found 1. 0 otherwise,
    // with *found 0, *slot 0 and a zero page id. A child pointer that leads
    // back to a page of the descent, or a descent deeper than kMaxLevels,
    // ends the search with 0 and the last error text naming the page.
    int FindRow(const PageId& root, uint32_t objectId, CDataRow* soughtKey, int32_t soughtUniqueifier, PageId* pageId,
                uint16_t* slot, int* found);

    // The data page that holds the lowest keys (the leaf level's first
    // page): the descent through slot 0 of every index page, with the
    // bounds of FindRow.
    int FirstDataPage(const PageId& root, uint32_t objectId, PageId* leaf);

    // The sign of (sought key - the key of the attached row), for a sought
    // key held outside a row (the key texts of a look-up); an equal key
    // counts as above the sought one, so that a descent ends before every
    // row of equal key columns.
    using KeyOrder = std::function<int(CDataRow& row)>;
    // The data page on which the rows of the sought key begin, or the one
    // before them: the descent takes, on every index page, the child before
    // the first index row that the order does not place below the sought
    // key. The bounds of FindRow hold.
    int FindLeafPage(const PageId& root, uint32_t objectId, const KeyOrder& order, PageId* leaf);

    // The sign of (sought key - row key): 1, 0 or -1. A row that cannot be
    // attached compares as greater (1), so that the search moves past it.
    int CompareKeyInRow(const uint8_t* row, uint32_t length, CDataRow* soughtKey, int32_t soughtUniqueifier);
    int CompareKeyInIdx(const uint8_t* row, uint32_t length, CDataRow* soughtKey, int32_t soughtUniqueifier);

private:
    // The slot of a non-leaf page under which the sought key lies; 0 when
    // there is none.
    int SearchIndexPage(const BYTE* page, CDataRow* soughtKey, int32_t soughtUniqueifier, uint16_t* slot);
    // The slot of the data row with the sought key; 0 when there is none.
    int SearchDataPage(const BYTE* page, CDataRow* soughtKey, int32_t soughtUniqueifier, uint16_t* slot);
    // One page of a descent: ends it (done 1, the result) or names the
    // child to read next.
    using PageStep = std::function<int(const BYTE* page, const PageId& at, PageId* child, int* done)>;
    // The descent from root, each page read checked against the pages read
    // before, its owner and the depth; caller names the operation in the
    // texts of a damaged index.
    int Descend(const PageId& root, uint32_t objectId, const char* caller, const PageStep& step);
    // The child page named by the index row in slot.
    int ChildPointer(const BYTE* page, uint16_t slot, PageId* child);
    int CompareKey(const uint8_t* row, uint32_t length, CDataRow* soughtKey, int32_t soughtUniqueifier);
    int CompareAttached(CDataRow& rowDecoder, CDataRow* soughtKey, int32_t soughtUniqueifier);

    IFileProxy* m_fileProxy;  // the handle's; not owned
    const CColumnDesc* m_desc = nullptr;
    const CColumnDesc* m_keyDesc = nullptr;
    CDataRow m_indexRow;  // rows of non-leaf index pages, bound to the key descriptor
    CDataRow m_dataRow;   // rows of data pages, bound to the table's descriptor
};
