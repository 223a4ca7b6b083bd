// One row image decoded against a table's column descriptor: the data row
// of an insert or delete record, a page row, a template row of the modify
// decoder, or the index row that carries a clustered key. The value text of
// each column, the key columns, raw value bytes and the uniqueifier of a
// non-unique clustered key. Every read stays inside the row's bytes; a row
// whose layout points outside them is refused with "Invalid data row".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ByteIo.h"
#include "log/PageFormat.h"
#include "log/SorbexRecords.h"
#include "rows/column.h"

// The value text buffer of a decoder, from TheBufPool.
constexpr uint32_t kValueTextSize = 32768;
// A row image is at most one page; a row of length 0 ("unchecked") lies in
// a buffer of this many bytes.
constexpr uint32_t kMaxRowImage = Page::kSize;
// A log record's row image of no bytes, or of more than kMaxRowImage.
constexpr const char* kDamagedRowLength =
    "The log record is damaged: its row is empty or longer than a data page can hold";

constexpr const char* kInvalidDataRow = "Invalid data row";
constexpr const char* kInvalidElements = "Invalid data row: the record's elements pass its end";

// The elements of a row operation's record body: a u16 count, a u16 length
// per element, then the elements. With a count below 2 the one element
// follows its length; otherwise each starts on a 4-byte boundary reckoned
// on `blockAddress`, the address the raw record's first byte had in its log
// block (its low two bits are what count). Every element lies inside the
// record or Next fails.
class CRecordElements {
public:
    // 0 with kInvalidElements when the length array passes the record.
    int Init(const uint8_t* raw, uint32_t rawLength, uint32_t countOffset, uintptr_t blockAddress);
    uint32_t Count() const { return m_count; }
    // The next element; 0 with kInvalidElements when it passes the record
    // or none is left.
    int Next(const uint8_t** data, uint16_t* length);

private:
    static constexpr uint32_t kAlign = 4;
    // 0 with kInvalidElements.
    static int Refuse();
    static uint32_t AlignOn(uint32_t position, uintptr_t lowBits) {
        const uint32_t misalign = static_cast<uint32_t>((lowBits + position) & (kAlign - 1));
        return misalign == 0 ? position : position + (kAlign - misalign);
    }
    const uint8_t* m_raw = nullptr;
    uint32_t m_rawLength = 0;
    uint32_t m_count = 0;
    uint32_t m_next = 0;
    uint32_t m_position = 0;  // offset from the raw record of the next element
    uintptr_t m_blockLowBits = 0;
};

// Inline: every decoding of a row operation's record walks its elements,
// three or more times for a modify record on the audit path.
inline int CRecordElements::Init(const uint8_t* raw, uint32_t rawLength, uint32_t countOffset, uintptr_t blockAddress) {
    m_raw = raw;
    m_rawLength = rawLength;
    m_next = 0;
    m_count = 0;
    m_blockLowBits = blockAddress & (kAlign - 1);
    if (countOffset + 2 > rawLength) return Refuse();
    m_count = ByteIo::GetU16(raw + countOffset);
    const uint32_t lengthsEnd = RawRecord::kElementLengthsOffset + 2u * m_count;
    if (m_count != 0 && lengthsEnd > rawLength) {
        m_count = 0;
        return Refuse();
    }
    m_position = m_count < 2 ? RawRecord::kFirstElementOffset : AlignOn(lengthsEnd, m_blockLowBits);
    return 1;
}

inline int CRecordElements::Next(const uint8_t** data, uint16_t* length) {
    *data = nullptr;
    *length = 0;
    if (m_next >= m_count) return Refuse();
    const uint16_t n = ByteIo::GetU16(m_raw + RawRecord::kElementLengthsOffset + 2u * m_next);
    const uint32_t start = m_count < 2 ? m_position : AlignOn(m_position, m_blockLowBits);
    if (start > m_rawLength || n > m_rawLength - start) return Refuse();
    *data = m_raw + start;
    *length = n;
    m_position = start + n;
    ++m_next;
    return 1;
}

// The raw record of a public record and the address its first byte had in
// its log block (rowId keeps that address; body may point into a copy).
inline const uint8_t* RawRecordOf(const LOGREC_HDR& record) { return record.body - RawRecord::kPublicBodyOffset; }
inline uintptr_t BlockAddressOf(const LOGREC_HDR& record) {
    const uint8_t* inBlock = record.rowId != nullptr ? record.rowId : record.body;
    return reinterpret_cast<uintptr_t>(inBlock) - RawRecord::kPublicBodyOffset;
}

class CDataRow {
public:
    explicit CDataRow(const CColumnDesc* desc);
    ~CDataRow();
    CDataRow(const CDataRow&) = delete;
    CDataRow& operator=(const CDataRow&) = delete;
    // Decoders come from TheDatarowPool.
    static void* operator new(size_t size);
    static void operator delete(void* p);

    // Forgets the descriptor and the row (an embedded decoder without one).
    void Clear();
    // Binds to another descriptor; 0 for none.
    int Reinitialize(const CColumnDesc* desc);
    // Takes the text buffer on first use and forgets the row; 0 with
    // "TheBufPool.getBuf() returned NULL".
    int Reset();
    void FreeBuffer();

    // The row of an INSERT_ROWS or DELETE_ROWS record; any other operation
    // leaves the decoder empty.
    int DecodeData(const LOGREC_HDR& record);
    // The clustered key of a record: the row of an insert or delete, the key
    // element of a modify record.
    int DecodeKeyData(const LOGREC_HDR& record, const CColumnDesc* desc);

    // A data row of types 0, 1 or 6, of length bytes (0 is refused).
    int SetRow(const uint8_t* row, uint32_t length);
    // An index row (types 3 and 5): its columns are those of the descriptor.
    int SetIndexRow(const uint8_t* row, uint32_t length);
    int SetNonLeafIndexRow(const uint8_t* row, uint32_t length);
    // A template row of the modify decoder (in a buffer of kMaxRowImage):
    // variable values whose start is not written begin at varStart.
    int SetTemplateRow(const uint8_t* row, uint32_t varStart);

    // The column at `index` (-1: the next one). Outputs are cleared first;
    // *end is 1 past the last column or for an empty decoder. The text lives
    // in the decoder's buffer until its next getter call.
    int GetColumnValue(const char16_t** name, const char** value, uint8_t* type, int* end, int32_t index, int wide,
                       int raw, int* isNull);
    int GetColumnByName(const char16_t* columnName, const char16_t** name, const char** value, uint8_t* type,
                        int* end, int wide, int raw, int* isNull);
    // The value's bytes, copied into the text buffer.
    int GetColumnRawByName(const char16_t* columnName, const uint8_t** bytes, uint32_t* length, int* isNull);
    // The value's bytes where they lie in the row; *found 0 for a column the
    // row does not hold.
    int GetColumnRaw(uint32_t index, const uint8_t** bytes, uint32_t* length, int* isNull, int* found);
    // isNull, when given, tells a NULL key value from the text "NULL".
    // form: the value text's form (format.h), the key texts' UTF-8 or the
    // callers' narrow text.
    int GetNextKeyData(const char16_t** name, const char** value, int* end, int* isNull = nullptr, int form = 0);
    // The bytes of the key column at keyPosition (0-based); 0 when the row
    // does not hold it.
    int GetKeyColumnRaw(const uint8_t** bytes, uint32_t* length, int* isNull, uint32_t keyPosition);
    // 0 for a unique key or a heap; 0 with *value 0 is no failure.
    int GetUniqueifier(int32_t* value);

    bool IsEmpty() const { return m_empty; }
    bool IsIndexRow() const { return m_indexRow; }
    uint32_t GetLastLength() const { return m_lastLength; }
    const CColumnDesc* GetDesc() const { return m_desc; }
    void RewindColumns() { m_columnCursor = m_keyCursor = 0; }
    // The value text buffer (kValueTextSize bytes) once a row was attached.
    char* TextBuffer() { return m_text; }

private:
    struct Value {
        const uint8_t* bytes;
        uint32_t length;
        uint8_t type;    // the column's type; in-row BLOB values as varchar, nvarchar, varbinary
        bool null;       // stored NULL, or a column the row does not hold
        bool held;       // false: the row does not hold the column
    };
    // In-row BLOB values are read as the variable type of the same kind.
    static uint8_t InRowType(uint8_t type);
    // 0 with kInvalidDataRow.
    static int InvalidRow();
    int Attach(const uint8_t* row, uint32_t length, bool indexRow, bool nonLeaf);
    int LocateColumns(bool nonLeaf);
    // 0 with kInvalidDataRow when the row's layout points outside it.
    int LocateValue(uint32_t index, Value* value);
    int GetVarColumn(uint32_t k, Value* value);
    int FormatValue(const CColumn& column, const Value& v, int wide, int raw, const char** text);
    uint32_t Limit() const { return m_rowLength != 0 ? m_rowLength : kMaxRowImage; }

    bool m_empty = true;
    bool m_indexRow = false;
    bool m_template = false;
    uint32_t m_lastLength = 0;
    const CColumnDesc* m_desc;
    const CColumnDesc* m_keyDesc = nullptr;
    uint32_t m_columnCursor = 0;
    uint32_t m_keyCursor = 0;
    char* m_text = nullptr;
    uint8_t m_operation = 0;
    const uint8_t* m_row = nullptr;
    uint32_t m_rowLength = 0;       // 0: unchecked, the row lies in kMaxRowImage bytes
    uint32_t m_storedColumns = 0;   // as written in the row; 0 for template rows
    uint32_t m_fixedEnd = 0;        // end of the fixed part (offset of the column count)
    const uint8_t* m_nullBitmap = nullptr;
    uint32_t m_nullBits = 0;        // bits the bitmap holds
    uint32_t m_varCount = 0;
    const uint8_t* m_varOffsets = nullptr;
    uint32_t m_varData = 0;         // offset of the variable data
    uint32_t m_varStart = 0;        // template rows: where unwritten variable values begin
};

// Where a column's value lies, inline: the modify decoder compares every
// column of the rows before and after a change through GetColumnRaw, and
// every value text and key text of the audit path is located here.

inline uint8_t CDataRow::InRowType(uint8_t type) {
    switch (type) {
    case XType::kImage: return XType::kVarBinary;
    case XType::kText: return XType::kVarChar;
    case XType::kNText: return XType::kNVarChar;
    default: return type;
    }
}

inline int CDataRow::GetVarColumn(uint32_t k, Value* v) {
    v->bytes = nullptr;
    v->length = 0;
    if (m_varOffsets == nullptr || k == 0 || k > m_varCount) return 1;
    const uint16_t entry = ByteIo::GetU16(m_varOffsets + 2 * (k - 1));
    if ((entry & Row::kVarColumnOutOfRow) == 0) v->type = InRowType(v->type);
    uint32_t start = m_varData;
    if (k > 1) {
        const uint32_t previous = ByteIo::GetU16(m_varOffsets + 2 * (k - 2)) & ~Row::kVarColumnOutOfRow;
        if (previous != 0)
            start = previous;
        else if (m_varStart != 0)
            start = m_varStart;
    }
    const uint32_t end = entry & ~Row::kVarColumnOutOfRow;
    if (end == 0) return 1;
    if (end > Limit() || start > end) return InvalidRow();
    const uint32_t length = end - start;
    if (length > kMaxRowImage) return 1;
    v->bytes = m_row + start;
    v->length = length;
    return 1;
}

inline int CDataRow::LocateValue(uint32_t index, Value* v) {
    const CColumn& c = m_desc->GetColumn(index);
    v->bytes = nullptr;
    v->length = 0;
    v->type = c.xtype;
    v->null = true;
    v->held = true;
    if (!m_indexRow && m_storedColumns != 0 &&
        ((index >= m_storedColumns && m_storedColumns < m_desc->GetColCnt()) || c.colid > m_storedColumns)) {
        v->held = false;
        return 1;
    }
    if (m_nullBitmap != nullptr && index < m_nullBits && ((m_nullBitmap[index / 8] >> (index % 8)) & 1)) return 1;
    v->null = false;
    if (c.xoffset > 0) {
        const uint32_t length = c.xtype == XType::kBit ? 1u : c.length;
        const uint32_t at = static_cast<uint32_t>(c.xoffset);
        if (at + length > m_fixedEnd || at + length > Limit()) return InvalidRow();
        v->bytes = m_row + at;
        v->length = length;
        return 1;
    }
    if (c.xoffset == 0) return InvalidRow();
    return GetVarColumn(static_cast<uint32_t>(-c.xoffset), v);
}

inline int CDataRow::GetColumnRaw(uint32_t index, const uint8_t** bytes, uint32_t* length, int* isNull, int* found) {
    *bytes = nullptr;
    *length = 0;
    *isNull = 1;
    *found = 0;
    if (m_empty || m_desc == nullptr || index >= m_desc->GetColCnt()) return 1;
    Value v;
    if (!LocateValue(index, &v)) return 0;
    *found = v.held ? 1 : 0;
    *isNull = v.null ? 1 : 0;
    *bytes = v.bytes;
    *length = v.length;
    m_lastLength = v.length;
    return 1;
}

// Bytes of the fixed part and the variable slots of a table's rows (the
// uniqueifier of a non-unique key counts as a slot).
uint32_t VarSlotCount(const CColumnDesc& desc);
