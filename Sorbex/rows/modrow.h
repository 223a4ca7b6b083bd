// The before and after images of a MODIFY_ROW or MODIFY_COLUMNS record,
// rebuilt on a base row the caller supplies or on empty template rows, the
// list of changed columns and the key element. Every region a record names
// is checked against the row before a byte is written: a region that
// leaves the row, overlaps the one before it or goes backwards refuses the
// record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/SorbexRecords.h"
#include "rows/column.h"
#include "rows/datarow.h"

class CDBObject;
class CModRow;
class CVlog;
class DB;
class IFileProxy;

// A modify record decoded on its row's revision chain. The row history
// supplies it (DecodeModifyWithHistory in history/rowrev.h); the decoders
// call it through the handle's decoding sources.
using ModifyHistoryDecoder = int (*)(CModRow& row, const LOGREC_HDR& record, DB* connection,
                                     const char* databaseName, IFileProxy* proxy, CVlog* vlog,
                                     CDBObject* dictionary);

constexpr const char* kRegionOutsideRow = "Invalid data row: a changed region leaves the row";
constexpr const char* kLayoutTooLarge = "Invalid data row: the table's column layout does not fit a row";
constexpr const char* kRegionOutOfOrder = "Invalid data row: the changed regions overlap or go backwards";
// The logged before-lengths of MODIFY_COLUMNS come from element 1, and the
// logged before-bytes are not compared with the base row.
constexpr uint16_t kModifyFlagBeforeLengths = 0x0001;

class CModRow {
public:
    explicit CModRow(const CColumnDesc* desc);
    virtual ~CModRow();
    CModRow(const CModRow&) = delete;
    CModRow& operator=(const CModRow&) = delete;
    // Decoders come from TheModrowPool.
    static void* operator new(size_t size);
    static void operator delete(void* p);

    int Reinitialize(const CColumnDesc* desc);
    // Without base row: on template rows.
    int Decode(const LOGREC_HDR& record);
    // The key element alone (GetNextKeyData, GetUniqueifier): 0, with the
    // same text, for every record Decode refuses. The rows before and after
    // the change are left empty and GetNextModifyData ends at once.
    int DecodeKey(const LOGREC_HDR& record);
    int DecodeWithBase(const LOGREC_HDR& record, const uint8_t* base, uint32_t baseLength);
    int DecodeInsDelPair(const LOGREC_HDR& deleteRecord, const LOGREC_HDR& insertRecord);
    // The row's images, newest first, as its revision chain hands them
    // out: the present image, then after each revision the row as it was
    // before it, with the LSN the revision was read at.
    class IRevisions {
    public:
        virtual int Next(LSN* readLsn, uint8_t* row, uint32_t capacity, uint32_t* length, int* end) = 0;

    protected:
        ~IRevisions() = default;
    };
    // On the row's revisions, undone newest first down to the record's own:
    // the rows before and after it are whole.
    int DecodeWithRevisions(const LOGREC_HDR& record, IRevisions& revisions);
    const CColumnDesc* GetDesc() const { return m_desc; }

    // What GetNextModifyData tells of the column it handed out: its index,
    // and on each side the type its value was read as (a text pointer keeps
    // its text, ntext or image type; a value kept in the row reads as
    // varchar) and whether it is NULL.
    struct ChangedColumn {
        uint32_t index = 0;
        uint8_t beforeType = 0, afterType = 0;
        int beforeNull = 1, afterNull = 1;
    };
    // The next changed column: its name and the before and after texts.
    int GetNextModifyData(const char16_t** name, const char** before, const char** after, int* end,
                          ChangedColumn* changed = nullptr);
    int GetNextKeyData(const char16_t** name, const char** value, int* end, int* isNull = nullptr, int form = 0);
    int GetUniqueifier(int32_t* value);

    CDataRow& Before() { return m_before; }
    CDataRow& After() { return m_after; }
    bool IsBaseKnown() const { return m_baseKnown; }
    bool IsKeyDecoded() const { return m_keyDecoded; }
    // The rebuilt after row of a change on a base row.
    const uint8_t* GetAfterRow(uint32_t* length) const {
        *length = m_afterLength;
        return m_afterRow;
    }

protected:
    // Writes the before bytes at the offset into both rows, the after bytes
    // into the after row, and moves the rest of the before row behind them.
    virtual int ApplyDiff(uint32_t offset, const uint8_t* before, uint32_t beforeLength, const uint8_t* after,
                          uint32_t afterLength);

private:
    int GetBuffers();
    int Begin(const LOGREC_HDR& record);
    int Realign(const LOGREC_HDR& record);
    // Where the template rows' bytes that place their columns lie: the
    // status (and the fixed part's end) in the first four bytes, the column
    // count at the fixed part's end and the variable column count (when
    // there are variable columns) behind the null bitmap; the layout ends
    // behind the last of them. Every place lies within the row area.
    struct TemplateLayout {
        uint16_t fixedEnd = 0;
        uint16_t slots = 0;
        uint16_t varCountAt = 0;  // with slots
        uint16_t end = 0;
    };
    // false when the table's layout does not fit a row.
    bool TemplateLayoutOf(TemplateLayout* layout) const;
    // Whether a region written into template rows writes or moves the
    // bytes that place their columns.
    bool WritesTemplateLayout(uint32_t offset, uint32_t beforeLength, uint32_t afterLength) const;
    // DecodeKey: whether both template rows, with the record's region
    // written into them, would attach (CDataRow::LocateColumns of a
    // template row); false also for a record of more regions than one.
    bool KeyRegionRowsAttach() const;
    uint8_t KeyRegionRowByte(bool after, uint32_t at) const;
    // 0 with kLayoutTooLarge when the table's layout does not fit a row.
    int BuildTemplateRows();
    int LocateFirstElements(CRecordElements* elements);
    int ApplyModifyRow();
    int ApplyColumnsToTemplate();
    int ApplyModifyColumns();
    int AttachRows();
    int DecodeKeyElement();
    int WalkRevisions(IRevisions& revisions, const LSN& lsn);
    // Template rows: whether every column the change touches can be told.
    bool LocateTemplateChange() const;
    uint32_t TemplateRowEnd(const uint8_t* row) const;

    const CColumnDesc* m_desc;
    CDataRow m_before;
    CDataRow m_after;
    CDataRow m_key;
    uint8_t* m_beforeRow = nullptr;  // kMaxRowImage bytes in use of a TheBufPool buffer
    uint8_t* m_afterRow = nullptr;
    uint8_t* m_copy = nullptr;       // TheCopyBufPool: realigned records
    uint8_t* m_rebuild = nullptr;    // TheSqlBufPool: the after row of MODIFY_COLUMNS on a base row
    const uint8_t* m_raw = nullptr;  // the record in use (realigned or in place)
    uint32_t m_rawLength = 0;
    uint8_t m_opcode = 0;
    uint16_t m_flags = 0;
    uint16_t m_modifyOffset = 0;     // body 24: the row offset where the change starts
    uint32_t m_elementCount = 0;
    const uint8_t* m_element[3] = {};
    uint16_t m_elementLength[3] = {};
    bool m_baseKnown = false;
    bool m_keyDecoded = false;
    // DecodeKey: the regions are checked and not written; whether one
    // writes the template rows' layout (m_keyLayout), and the first region.
    // (The decoder lives in a TheModrowPool buffer: its members fit it.)
    bool m_keyOnly = false;
    bool m_layoutWritten = false;
    uint8_t m_keyRegions = 0;         // how many regions DecodeKey checked, 2 for more
    bool m_keyRegionKeepsLength = false;
    uint16_t m_keyRegionOffset = 0;   // the first region
    uint16_t m_keyRegionLength = 0;
    const uint8_t* m_keyRegionBefore = nullptr;
    const uint8_t* m_keyRegionAfter = nullptr;
    TemplateLayout m_keyLayout;
    bool m_done = false;
    uint32_t m_templateVarStart = 0;  // 0 with a base row
    uint32_t m_baseLength = 0;
    uint32_t m_afterLength = 0;       // 0 for template rows
    // The regions written into template rows: how many, the first offset,
    // and where the one region ends in the before and in the after row.
    uint32_t m_regionCount = 0;
    uint32_t m_regionStart = 0;
    uint32_t m_regionEndBefore = 0;
    uint32_t m_regionEndAfter = 0;
    uint32_t m_regionReach = 0;       // the furthest byte any region wrote, in either row
    bool m_templateLocated = false;   // template rows whose changed columns can be told
    uint32_t m_columnCursor = 0;
    // Past these every byte of the before and the after row is zero: a
    // template row is cleared only as far as the last one was written.
    uint32_t m_beforeDirty = kMaxRowImage;
    uint32_t m_afterDirty = kMaxRowImage;
};
