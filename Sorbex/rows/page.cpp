#include "rows/page.h"

#include <cstring>

#include "ByteIo.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexRecords.h"

namespace {

constexpr uint32_t kPageHeaderBytes = 96;

bool CarriesTableRow(uint8_t opcode) { return opcode == LOP_INSERT_ROWS || opcode == LOP_DELETE_ROWS; }

uint8_t TypeOfStatus(uint8_t status) {
    if ((status & 0x3F) == 0 && status >= 64) return Row::kNoType;
    return static_cast<uint8_t>((status & Row::kTypeMask) >> 1);
}

bool IsDataRowType(uint8_t type) { return type == Row::kPrimary || type == Row::kForwarded || type == Row::kGhostData; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes behind the column count: the null bitmap when the status says so.
uint32_t NullBitmapBytes(const BYTE* row, uint32_t fixedEnd) {
    if ((row[0] & Row::kHasNullBitmap) == 0) return 0;
    return (ByteIo::GetU16(row + fixedEnd) + 7u) / 8u;
}

}  // namespace

int ReadPageRow(IFileProxy* proxy, uint32_t objectId, uint16_t fileId, uint32_t pageNumber, uint16_t slot,
                BYTE** page, const BYTE** row) {
    *row = nullptr;
    if (proxy == nullptr) {
        SbxSetLastErrorMsg("Can not read data because file proxy is NULL");
        return 0;
    }
    if (!proxy->ReadPage(fileId, pageNumber, objectId, page) || *page == nullptr) {
        SbxSetLastErrorMsg("Cannot read page");
        return 0;
    }
    if (objectId != 0 && ByteIo::GetU32(*page + Page::kObjectIdOffset) != objectId) return 1;
    return GetRowFromPage(*page, slot, row);
}

int GetRowFromPage(const BYTE* page, uint16_t slot, const BYTE** row) {
    *row = nullptr;
    const int16_t slots = static_cast<int16_t>(ByteIo::GetU16(page + Page::kSlotCountOffset));
    if (static_cast<int>(slot) >= slots) return 1;
    // A slot count that passes what a page can hold names entries that lie
    // in the page header or before the page: no such row.
    if (2u * slot + kPageHeaderBytes > Page::kSlotArrayEnd) return 1;
    const uint32_t entry = Page::kSlotArrayEnd - 2u * slot;
    const uint16_t freeData = ByteIo::GetU16(page + Page::kFreeDataOffset);
    if (freeData > entry) {
        DiagPrint(4, "GetRowFromPage(), freeDataOff > (SQL_PAGE_SIZE-(sizeof(USHORT) * (slot+1)), %d %d\n", freeData,
                  slot);
        return 1;
    }
    const uint16_t offset = ByteIo::GetU16(page + entry);
    if (offset == 0) return 1;
    if (offset > Page::kSize - 5) {
        DiagPrint(4, "GetRowFromPage(), offs > (SQL_PAGE_SIZE - sizeof(row_t))\n");
        return 1;
    }
    *row = page + offset;
    return 1;
}

uint8_t GetRowType(const BYTE* row) { return TypeOfStatus(row[Row::kStatusAOffset]); }

uint8_t GetRawRecordRowType(const BYTE* raw) {
    uint16_t length = 0;
    if (!CarriesTableRow(raw[RawRecord::kOpcodeOffset])) return 0;
    const BYTE* row = GetRawRecordRow(raw, &length);
    return row != nullptr ? GetRowType(row) : 0;
}

uint8_t GetLogRecordRowType(const LOGREC_HDR& record) {
    uint16_t length = 0;
    if (!CarriesTableRow(record.opcode)) return 0xFF;
    const BYTE* row = GetLogRecordRow(record, &length);
    return row != nullptr ? GetRowType(row) : 0xFF;
}

const BYTE* GetLogRecordRow(const LOGREC_HDR& record, uint16_t* length) {
    *length = 0;
    if (!CarriesTableRow(record.opcode) || record.body == nullptr) return nullptr;
    if (record.length <= RawRecord::kFirstElementOffset) return nullptr;
    const BYTE* body = record.body;
    const uint16_t rowLength = ByteIo::GetU16(body + RawRecord::kElementLengthsOffset - RawRecord::kPublicBodyOffset);
    if (RawRecord::kFirstElementOffset + static_cast<uint32_t>(rowLength) > record.length) return nullptr;
    *length = rowLength;
    return body + RawRecord::kFirstElementOffset - RawRecord::kPublicBodyOffset;
}

int IsLogRecordRowComplete(const LOGREC_HDR& record) {
    uint16_t length = 0;
    return GetLogRecordRow(record, &length) != nullptr ? 1 : 0;
}

const BYTE* GetRawRecordRow(const BYTE* raw, uint16_t* length) {
    *length = 0;
    if (!CarriesTableRow(raw[RawRecord::kOpcodeOffset])) return nullptr;
    const uint16_t recordLength = ByteIo::GetU16(raw + RawRecord::kLengthOffset);
    if (recordLength <= RawRecord::kFirstElementOffset) return nullptr;
    const uint16_t rowLength = ByteIo::GetU16(raw + RawRecord::kElementLengthsOffset);
    if (RawRecord::kFirstElementOffset + static_cast<uint32_t>(rowLength) > recordLength) return nullptr;
    *length = rowLength;
    return raw + RawRecord::kFirstElementOffset;
}

const BYTE* GetRawRecordRow2(const BYTE* raw, uint16_t* length) {
    *length = 0;
    const uint8_t opcode = raw[RawRecord::kOpcodeOffset];
    if (!CarriesTableRow(opcode)) return nullptr;
    const uint16_t recordLength = ByteIo::GetU16(raw + RawRecord::kLengthOffset);
    if (recordLength <= RawRecord::kFirstElementOffset) return nullptr;
    const uint16_t count = ByteIo::GetU16(
        raw + (opcode == LOP_INSERT_ROWS ? RawRecord::kInsertCountOffset : RawRecord::kDeleteCountOffset));
    uint32_t start = RawRecord::kFirstElementOffset;
    if (count >= 2) {
        const uint32_t lengthsEnd = RawRecord::kElementLengthsOffset + 2u * count;
        if (lengthsEnd > recordLength) return nullptr;
        start = (lengthsEnd + 3u) & ~3u;
    }
    const uint16_t rowLength = ByteIo::GetU16(raw + RawRecord::kElementLengthsOffset);
    if (start + static_cast<uint32_t>(rowLength) > recordLength) return nullptr;
    *length = rowLength;
    return raw + start;
}

int HasRowImage(const BYTE* raw) {
    const uint8_t context = raw[RawRecord::kContextOffset];
    if (context != LCX_HEAP && context != LCX_CLUSTERED && context != LCX_MARK_AS_GHOST) return 0;
    uint16_t length = 0;
    const BYTE* row = GetRawRecordRow(raw, &length);
    return row != nullptr && length != 0 && IsDataRowType(GetRowType(row)) ? 1 : 0;
}

namespace {

// The end of a row's variable part: at `at` its variable column count, then
// the end offsets; 0 when they do not lie within available bytes.
uint32_t VariableEnd(const BYTE* row, uint32_t at, uint32_t available) {
    if (at + 2 > available) return 0;
    const uint16_t varCount = ByteIo::GetU16(row + at);
    if (varCount == 0) return at + 2;
    if (at + 2 + 2u * varCount > available) return 0;
    return ByteIo::GetU16(row + at + 2u * varCount) & ~Row::kVarColumnOutOfRow;
}

}  // namespace

uint32_t GetRowLength(const BYTE* row, uint32_t available) {
    if (available < Row::kHeaderSize || !IsDataRowType(GetRowType(row))) return 0;
    const uint32_t fixedEnd = ByteIo::GetU16(row + Row::kFixedEndOffset);
    if (fixedEnd < Row::kHeaderSize || fixedEnd + 2 > available) return 0;
    uint32_t length = fixedEnd + 2 + NullBitmapBytes(row, fixedEnd);
    if (length > available) return 0;
    if (row[0] & Row::kHasVarColumns) length = VariableEnd(row, length, available);
    return length <= available ? length : 0;
}

uint32_t GetIndexRowLength(const BYTE* row, uint32_t fixedLength, uint32_t available) {
    if (available == 0 || fixedLength > available) return 0;
    const uint8_t status = row[0];
    if ((status & (Row::kHasNullBitmap | Row::kHasVarColumns)) == 0) return fixedLength;
    uint32_t length = fixedLength;
    if (status & Row::kHasNullBitmap) {
        if (fixedLength + 2 > available) return 0;
        length += 2 + (ByteIo::GetU16(row + fixedLength) + 7u) / 8u;
        if (length > available) return 0;
    }
    if (status & Row::kHasVarColumns) length = VariableEnd(row, length, available);
    return length <= available ? length : 0;
}

uint32_t GetVarColumnCount(const BYTE* row, uint32_t available) {
    if (available < Row::kHeaderSize || !IsDataRowType(GetRowType(row)) || (row[0] & Row::kHasVarColumns) == 0)
        return 0;
    const uint32_t fixedEnd = ByteIo::GetU16(row + Row::kFixedEndOffset);
    if (fixedEnd + 2 > available) return 0;
    const uint32_t at = fixedEnd + 2 + NullBitmapBytes(row, fixedEnd);
    return at + 2 <= available ? ByteIo::GetU16(row + at) : 0;
}

int CheckRowAtOffset(const BYTE* page, uint32_t offset, uint16_t expectedColumns) {
    if (offset + Row::kHeaderSize >= Page::kSize) return 0;
    const BYTE* row = page + offset;
    if (row[0] == Row::kStubStatus) {
        // A forwarding stub: page (u32 at 1), file (u16 at 5), slot (u16 at 7).
        if (offset + Row::kStubSize > Page::kSize) return 0;
        return ByteIo::GetU32(row + Row::kStubPageOffset) != 0 &&
                       ByteIo::GetU16(row + Row::kStubFileOffset) < Row::kMaxFileId
                   ? 1
                   : 0;
    }
    const uint32_t fixedEnd = ByteIo::GetU16(row + Row::kFixedEndOffset);
    if (offset + fixedEnd + 2 > Page::kSize) return 0;
    return ByteIo::GetU16(row + fixedEnd) == expectedColumns ? 1 : 0;
}

const char* SkipHexPrefix(const char* text) {
    if (*text == '(') ++text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    return text;
}

uint32_t HexTextLength(const char* text) {
    const char* p = SkipHexPrefix(text);
    uint32_t n = 0;
    while (p[n] != '\0' && p[n] != ')') ++n;
    return n;
}

uint32_t HexTextToBytes(const char* text, BYTE* bytes, uint32_t maximum) {
    std::memset(bytes, 0, maximum);
    const char* p = SkipHexPrefix(text);
    uint32_t n = 0;
    while (n < maximum && p[0] != '\0' && p[0] != ')') {
        const int high = HexValue(p[0]);
        const int low = p[1] != '\0' && p[1] != ')' ? HexValue(p[1]) : -1;
        if (high < 0 || low < 0) break;
        bytes[n++] = static_cast<BYTE>((high << 4) | low);
        p += 2;
    }
    return n;
}
