/*
 * Reads one stored row in place and hands out its columns as raw bytes or text. Rows come in
 * through Attach, which resets the decoder, keeps the pointer and has LocateColumns find the null
 * bitmap and the variable-column offsets that the getters work from. The row is not copied and
 * must outlive its use here. Value texts share one pooled buffer, m_text, so a text is good only
 * until the next value is formatted or a new row is set. Separate cursors walk the columns and the
 * key columns, but reading a key column also moves the column cursor.
 */
#include "rows/datarow.h"

#include <cassert>
#include <cstring>
#include <new>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/format.h"
#include "rows/page.h"

namespace {

bool IsDataRowType(uint8_t type) { return type == Row::kPrimary || type == Row::kForwarded || type == Row::kGhostData; }
bool IsIndexRowType(uint8_t type) { return type == Row::kIndex || type == Row::kGhostIndex; }


int Invalid() {
    SbxSetLastErrorMsg(kInvalidDataRow);
    return 0;
}

}  // namespace

// The helper in the unnamed namespace cannot be seen from other sources; this member gives them
// the same error text and result.
int CDataRow::InvalidRow() { return Invalid(); }

int CRecordElements::Refuse() {
    SbxSetLastErrorMsg(kInvalidElements);
    return 0;
}

// A variable column has a negative xoffset whose magnitude is its slot, counted from 1, so the
// largest magnitude is the number of slots. Offsets 4, -1 and -3 give 3, although no column uses
// slot 2.
uint32_t VarSlotCount(const CColumnDesc& desc) {
    uint32_t slots = 0;
    for (uint32_t i = 0; i < desc.GetColCnt(); ++i) {
        const int16_t x = desc.GetColumn(i).xoffset;
        if (x < 0 && static_cast<uint32_t>(-x) > slots) slots = static_cast<uint32_t>(-x);
    }
    return slots;
}

CDataRow::CDataRow(const CColumnDesc* desc) : m_desc(desc) {
    // Stays null for a table without key columns, which the key getters take to mean that there is
    // no key to read.
    m_keyDesc = desc != nullptr && desc->GetKeyColCnt() != 0 ? desc->GetKeyDesc() : nullptr;
}

CDataRow::~CDataRow() { FreeBuffer(); }

// An empty pool or an object larger than a pool buffer ends in bad_alloc, which
// CDataParser::Initialize turns into its own error text.
void* CDataRow::operator new(size_t size) {
    assert(size <= static_cast<size_t>(TheDatarowPool.GetBufSiz()));
    void* p = size <= static_cast<size_t>(TheDatarowPool.GetBufSiz()) ? TheDatarowPool.getBuf() : nullptr;
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void CDataRow::operator delete(void* p) {
    if (p != nullptr) TheDatarowPool.freeBuf(p);
}

// Drops the descriptor as well as the row, so Attach returns 0 until Reinitialize supplies a new
// one. The text buffer is kept for reuse.
void CDataRow::Clear() {
    m_desc = nullptr;
    m_keyDesc = nullptr;
    m_empty = true;
    m_row = nullptr;
    m_rowLength = 0;
    m_columnCursor = m_keyCursor = 0;
}

// Binds the decoder to a table and drops the row. Layout fields such as m_nullBitmap are not
// touched here; Reset clears them when the next row is attached.
int CDataRow::Reinitialize(const CColumnDesc* desc) {
    if (desc == nullptr) return 0;
    m_desc = desc;
    m_keyDesc = desc->GetKeyColCnt() != 0 ? desc->GetKeyDesc() : nullptr;
    m_empty = true;
    m_row = nullptr;
    m_columnCursor = m_keyCursor = 0;
    return 1;
}

// Forgets the row and its layout but keeps the descriptor. The text buffer is fetched once and
// then reused, so this can fail only while none is held, and even then the decoder is already
// empty.
int CDataRow::Reset() {
    m_empty = true;
    m_indexRow = false;
    m_template = false;
    m_lastLength = 0;
    m_columnCursor = m_keyCursor = 0;
    m_operation = 0;
    m_row = nullptr;
    m_rowLength = 0;
    m_storedColumns = 0;
    m_nullBitmap = nullptr;
    m_nullBits = 0;
    m_varCount = 0;
    m_varOffsets = nullptr;
    m_varData = 0;
    m_varStart = 0;
    if (m_text == nullptr) {
        m_text = static_cast<char*>(TheBufPool.getBuf());
        if (m_text == nullptr) {
            SbxSetLastErrorMsg("TheBufPool.getBuf() returned NULL");
            return 0;
        }
    }
    m_text[0] = '\0';
    return 1;
}

// Nulling m_text lets the next Reset fetch a new buffer and makes a second call harmless.
void CDataRow::FreeBuffer() {
    if (m_text != nullptr) TheBufPool.freeBuf(m_text);
    m_text = nullptr;
}

// Takes the row from the record's first element; where the element count is stored depends on the
// operation. A record without elements, or with a first element of length 0, returns 1 and leaves
// the decoder empty.
int CDataRow::DecodeData(const LOGREC_HDR& record) {
    if (!Reset()) {
        DiagPrint(10, "CDataRow::DecodeData(), Reset() failed");
        return 0;
    }
    uint32_t countOffset = 0;
    if (record.opcode == LOP_INSERT_ROWS)
        countOffset = RawRecord::kInsertCountOffset;
    else if (record.opcode == LOP_DELETE_ROWS)
        countOffset = RawRecord::kDeleteCountOffset;
    else
        return 0;
    m_operation = record.opcode;
    CRecordElements elements;
    const uint8_t* row = nullptr;
    uint16_t length = 0;
    if (record.body == nullptr || !elements.Init(RawRecordOf(record), record.length, countOffset, BlockAddressOf(record)))
        return 0;
    if (elements.Count() == 0) return 1;  // holds no row: the decoder stays empty
    if (!elements.Next(&row, &length)) return 0;
    if (length == 0) return 1;
    // SetRow ends in Attach, which sets m_operation to LOP_INSERT_ROWS. Without saving and
    // restoring it, a decoded delete would pass for an insert.
    const uint8_t operation = m_operation;
    const int ok = SetRow(row, length);
    m_operation = operation;
    return ok;
}

// An insert or delete gives the full row under the table's descriptor. A modify record gives its
// key element as an index row, and m_desc is then the key descriptor, so column indexes count key
// columns until Reinitialize is called.
int CDataRow::DecodeKeyData(const LOGREC_HDR& record, const CColumnDesc* desc) {
    if (!Reinitialize(desc)) {
        DiagPrint(10, "CDataRow::DecodeKeyData(), Reinitialize() failed");
        return 0;
    }
    if (record.opcode == LOP_INSERT_ROWS || record.opcode == LOP_DELETE_ROWS) return DecodeData(record);
    if (record.opcode != LOP_MODIFY_ROW && record.opcode != LOP_MODIFY_COLUMNS) return 0;
    if (m_keyDesc == nullptr || m_keyDesc->GetColCnt() == 0) {
        DiagPrint(10, "CDataRow::DecodeKeyData(), (m_pKeyColDesc == NULL) || (m_pKeyColDesc->GetColCnt() == 0)");
        return 0;
    }
    if (record.body == nullptr) return 0;
    // The key element is found by the record's own address, without the
    // log-block correction of insert and delete rows.
    const uint8_t* raw = RawRecordOf(record);
    CRecordElements elements;
    if (!elements.Init(raw, record.length, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(raw))) return 0;
    // The key is the third element. Next hands elements out in order, so the loop steps over the
    // first two and leaves element and length on the third.
    if (elements.Count() < 3) return 0;
    const uint8_t* element = nullptr;
    uint16_t length = 0;
    for (int i = 0; i < 3; ++i)
        if (!elements.Next(&element, &length)) return 0;
    const CColumnDesc* table = m_desc;
    // Must be switched before SetIndexRow, which measures the row by m_desc; on failure the
    // table's descriptor is put back.
    m_desc = m_keyDesc;
    const int ok = SetIndexRow(element, length);
    if (!ok) m_desc = table;
    return ok;
}

// Reset has to run first, because it clears the fields set below and makes sure that m_text
// exists. m_empty becomes false only once LocateColumns has accepted the layout, so a refused row
// leaves an empty decoder.
int CDataRow::Attach(const uint8_t* row, uint32_t length, bool indexRow, bool nonLeaf) {
    if (!Reset()) {
        DiagPrint(10, "CDataRow::Reset() failed");
        return 0;
    }
    if (m_desc == nullptr || row == nullptr) return 0;
    m_row = row;
    m_rowLength = length;
    m_indexRow = indexRow;
    m_operation = LOP_INSERT_ROWS;
    if (!LocateColumns(nonLeaf)) {
        m_row = nullptr;
        m_empty = true;
        return 0;
    }
    m_empty = false;
    return 1;
}

// The length is tested before the type and the fixed end are read from the header. The last test
// refuses a row whose fixed part would reach past its end, such as 20 bytes with a fixed end of
// 24.
int CDataRow::SetRow(const uint8_t* row, uint32_t length) {
    // A row of no bytes is none: its header would be read from whatever
    // lies behind the element or buffer that gave it.
    if (length == 0 || length > kMaxRowImage || length < Row::kHeaderSize || !IsDataRowType(GetRowType(row)) ||
        length < ByteIo::GetU16(row + Row::kFixedEndOffset))
        return Invalid();
    return Attach(row, length, false, false);
}

// Index rows have no fixed-end field to compare, so only length and type are tested here and
// LocateColumns checks the rest.
int CDataRow::SetIndexRow(const uint8_t* row, uint32_t length) {
    if (length > kMaxRowImage || length == 0 || !IsIndexRowType(GetRowType(row))) return Invalid();
    return Attach(row, length, true, false);
}

// Unlike SetIndexRow this does not test the row type; the second flag makes LocateColumns allow
// for the child page id.
int CDataRow::SetNonLeafIndexRow(const uint8_t* row, uint32_t length) {
    if (length > kMaxRowImage || length == 0) return Invalid();
    return Attach(row, length, true, true);
}

// Calls Attach directly because SetRow would refuse a length of 0. m_template and m_varStart have
// to be set afterwards, since the Reset inside Attach clears both.
int CDataRow::SetTemplateRow(const uint8_t* row, uint32_t varStart) {
    if (!Attach(row, 0, false, false)) return 0;
    m_template = true;
    m_varStart = varStart;
    return 1;
}

// Walks the row from front to back with pos as the offset of the next part: fixed data, column
// count, null bitmap, variable count, offset array. Each two-byte count is read only after pos + 2
// has been checked against the limit.
int CDataRow::LocateColumns(bool nonLeaf) {
    const uint32_t limit = Limit();
    const uint8_t status = m_row[Row::kStatusAOffset];
    uint32_t pos = 0;
    uint32_t count = 0;
    if (!m_indexRow) {
        if (limit < Row::kHeaderSize) return Invalid();
        pos = ByteIo::GetU16(m_row + Row::kFixedEndOffset);
        if (pos < Row::kHeaderSize || pos + 2 > limit) return Invalid();
        m_fixedEnd = pos;
        m_storedColumns = ByteIo::GetU16(m_row + pos);
        // The row's own count takes precedence over the descriptor's, as a row can hold fewer
        // columns than its table; a stored 0 falls back to the descriptor.
        count = m_storedColumns != 0 ? m_storedColumns : m_desc->GetColCnt();
        pos += 2;
    } else {
        // Status, the fixed key columns (and a non-leaf row's child page id).
        pos = (nonLeaf ? 7u : 1u) + m_desc->GetFixedDataLength();
        // With 8 bytes of fixed key data this is 9 in a leaf row and 15 in a non-leaf row.
        m_fixedEnd = pos;
        if (pos > limit) return Invalid();
        count = m_desc->GetColCnt();
        if (status & Row::kHasNullBitmap) {
            if (pos + 2 > limit) return Invalid();
            m_storedColumns = ByteIo::GetU16(m_row + pos);
            if (m_storedColumns != 0) count = m_storedColumns;
            pos += 2;
        }
    }
    if (status & Row::kHasNullBitmap) {
        // One bit per column, rounded up to whole bytes: 8 columns take 1 byte and 9 take 2, by
        // either formula.
        const uint32_t bytes = nonLeaf ? count / 8 + (count % 8 != 0 ? 1 : 0) : (count + 7) / 8;
        if (pos + bytes > limit) return Invalid();
        m_nullBitmap = m_row + pos;
        m_nullBits = count;
        pos += bytes;
    }
    // For a row without variable columns m_varOffsets stays null from Reset, and GetUniqueifier
    // tests for that.
    if (status & Row::kHasVarColumns) {
        if (pos + 2 > limit) return Invalid();
        m_varCount = ByteIo::GetU16(m_row + pos);
        pos += 2;
        if (pos + 2 * m_varCount > limit) return Invalid();
        m_varOffsets = m_row + pos;
        // Each offset takes two bytes: with the count at 20 and 3 columns, the array starts at 22
        // and the data at 28.
        m_varData = pos + 2 * m_varCount;
    }
    return 1;
}

// A null gives the word NULL and a value of length 0 an empty text. A character column that really
// holds "NULL" reads the same as a null, so callers must go by the isNull flag of GetColumnValue.
int CDataRow::FormatValue(const CColumn& column, const Value& v, int wide, int raw, const char** text) {
    // Two zero bytes terminate the text in the wide form as well as the narrow one.
    m_text[0] = m_text[1] = '\0';
    *text = m_text;
    if (v.null) {
        if (wide == kValueTextWide) {
            std::memcpy(m_text, u"NULL", sizeof(u"NULL"));
        } else {
            std::memcpy(m_text, "NULL", sizeof("NULL"));
        }
        return 1;
    }
    if (v.length == 0) return 1;
    uint8_t type = v.type;
    // The column as its value reads: a copy only for another type (an
    // in-row BLOB value read as the variable type of its kind).
    int formatted = 0;
    if (v.type == column.xtype) {
        formatted = FormatColumnValue(column, v.bytes, v.length, m_text, kValueTextSize, wide, raw, &type);
    } else {
        CColumn shown = column;
        shown.xtype = v.type;
        formatted = FormatColumnValue(shown, v.bytes, v.length, m_text, kValueTextSize, wide, raw, &type);
    }
    if (!formatted) {
        m_text[0] = m_text[1] = '\0';
        return 0;
    }
    return 1;
}

// Index -1 reads at the cursor, and any other index moves the cursor there first. After a read of
// index 2, a call with -1 therefore gives column 3. An empty decoder or a position past the last
// column returns 1 with *end set.
int CDataRow::GetColumnValue(const char16_t** name, const char** value, uint8_t* type, int* end, int32_t index,
                             int wide, int raw, int* isNull) {
    *name = nullptr;
    *value = nullptr;
    *type = 0;
    *end = 0;
    *isNull = 1;
    m_lastLength = 0;
    if (m_empty || m_desc == nullptr) {
        *end = 1;
        return 1;
    }
    if (index != -1) m_columnCursor = static_cast<uint32_t>(index);
    if (m_columnCursor >= m_desc->GetColCnt()) {
        *end = 1;
        return 1;
    }
    const CColumn& c = m_desc->GetColumn(m_columnCursor);
    *name = c.name;
    *type = c.xtype;
    Value v;
    if (!LocateValue(m_columnCursor, &v)) return 0;
    // For a null, *type keeps the declared type; only a value present in the row brings its own.
    if (!v.null) {
        *isNull = 0;
        *type = v.type;
        m_lastLength = v.length;
    }
    // Advances before formatting, so a caller that carries on after a formatting failure gets the
    // next column, not the same one again.
    ++m_columnCursor;
    return FormatValue(c, v, wide, raw, value);
}

// An unknown name returns 0 with *end set. A known one is read by index, which moves the column
// cursor and so disturbs a walk in progress.
int CDataRow::GetColumnByName(const char16_t* columnName, const char16_t** name, const char** value, uint8_t* type,
                              int* end, int wide, int raw, int* isNull) {
    uint32_t index = 0;
    if (m_desc == nullptr || !m_desc->FindColumn(columnName, &index)) {
        *name = nullptr;
        *value = nullptr;
        *end = 1;
        return 0;
    }
    return GetColumnValue(name, value, type, end, static_cast<int32_t>(index), wide, raw, isNull);
}

int CDataRow::GetColumnRawByName(const char16_t* columnName, const uint8_t** bytes, uint32_t* length, int* isNull) {
    *bytes = nullptr;
    *length = 0;
    *isNull = 1;
    uint32_t index = 0;
    if (m_empty || m_desc == nullptr || !m_desc->FindColumn(columnName, &index)) return 0;
    const uint8_t* at = nullptr;
    int found = 0;
    if (!GetColumnRaw(index, &at, length, isNull, &found) || !found) return 0;
    // The bytes behind a shorter value are thus zero. As the copy lies in m_text, the next
    // formatted value overwrites it.
    std::memset(m_text, 0, kValueTextSize);
    if (*length != 0) std::memcpy(m_text, at, *length);
    *bytes = reinterpret_cast<const uint8_t*>(m_text);
    return 1;
}

int CDataRow::GetNextKeyData(const char16_t** name, const char** value, int* end, int* isNullOut, int form) {
    *name = nullptr;
    *value = nullptr;
    *end = 0;
    uint8_t type = 0;
    int localNull = 0;
    // Lets the code below write the flag through one name, whether or not the caller asked for it.
    int& isNull = isNullOut != nullptr ? *isNullOut : localNull;
    isNull = 0;
    if (m_empty || m_desc == nullptr) {
        *end = 1;
        return 1;
    }
    // An index row holds nothing but key columns.
    if (m_indexRow) return GetColumnValue(name, value, &type, end, -1, form, 0, &isNull);
    if (m_keyDesc == nullptr || m_keyCursor >= m_keyDesc->GetColCnt()) {
        *end = 1;
        return 1;
    }
    // The key descriptor lists columns in key order, and keyIndex is the column's position in the
    // table.
    const uint32_t index = m_keyDesc->GetColumn(m_keyCursor).keyIndex;
    ++m_keyCursor;
    return GetColumnValue(name, value, &type, end, static_cast<int32_t>(index), form, 0, &isNull);
}

// keyPosition counts key columns. An index row uses it directly as the column index, while a data
// row translates it: position 0 of a key on table column 3 reads column 3.
int CDataRow::GetKeyColumnRaw(const uint8_t** bytes, uint32_t* length, int* isNull, uint32_t keyPosition) {
    *bytes = nullptr;
    *length = 0;
    *isNull = 1;
    uint32_t index = keyPosition;
    if (!m_indexRow) {
        if (m_keyDesc == nullptr || keyPosition >= m_keyDesc->GetColCnt()) return 0;
        index = m_keyDesc->GetColumn(keyPosition).keyIndex;
    }
    int found = 0;
    return GetColumnRaw(index, bytes, length, isNull, &found) && found;
}

// Returns 0 with *value 0 when there is nothing to read: an empty decoder, no key, a unique key or
// a row without variable columns.
int CDataRow::GetUniqueifier(int32_t* value) {
    *value = 0;
    if (m_empty || m_desc == nullptr) return 0;
    const CColumnDesc* keyDesc = m_indexRow ? m_desc : m_keyDesc;
    if (keyDesc == nullptr || keyDesc->GetColCnt() == 0 || keyDesc->IsUniqueKey() || m_varOffsets == nullptr)
        return 0;
    // A data row keeps it as its first variable column; an index row behind
    // the key's own variable columns.
    const uint32_t k = m_indexRow ? keyDesc->GetVarColCnt() + 1 : 1;
    // For a key with two variable columns, k is 3 in an index row and 1 in a data row.
    Value v{};
    v.type = XType::kInt;
    if (!GetVarColumn(k, &v)) return 0;
    // Any length other than 4 leaves *value at 0 and still returns 1.
    if (v.length == 4) *value = static_cast<int32_t>(ByteIo::GetU32(v.bytes));
    return 1;
}
