// Access to the rows of 8 KB data pages and of the log records of inserts
// and deletes: a row by slot with its sanity checks, row types and lengths,
// the torn-page check, and hex literals. Only ReadPageRow reports failures;
// every other function answers "no row" and never reads outside the page or
// record it was given.
#pragma once

#include <cstdint>

#include "CvTypes.h"
#include "log/PageFormat.h"  // CheckTornPage

class IFileProxy;
struct LOGREC_HDR;

// A page through the file proxy and the row in a slot of it: 1 with *row
// set (or null: no such row, or the page belongs to another object than a
// nonzero objectId); 0 with "Can not read data because file proxy is NULL"
// or "Cannot read page".
int ReadPageRow(IFileProxy* proxy, uint32_t objectId, uint16_t fileId, uint32_t pageNumber, uint16_t slot,
                BYTE** page, const BYTE** row);
// Always 1; *row null when the slot holds no plausible row.
int GetRowFromPage(const BYTE* page, uint16_t slot, const BYTE** row);
uint8_t GetRowType(const BYTE* row);
uint8_t GetRawRecordRowType(const BYTE* raw);
uint8_t GetLogRecordRowType(const LOGREC_HDR& record);
const BYTE* GetLogRecordRow(const LOGREC_HDR& record, uint16_t* length);
const BYTE* GetRawRecordRow(const BYTE* raw, uint16_t* length);
const BYTE* GetRawRecordRow2(const BYTE* raw, uint16_t* length);
int IsLogRecordRowComplete(const LOGREC_HDR& record);
int HasRowImage(const BYTE* raw);
// Lengths read from the row itself. available: the bytes from the row to
// the end of its page or record; a row whose header, null bitmap, offsets
// or length run past them has none (0).
uint32_t GetRowLength(const BYTE* row, uint32_t available);
uint32_t GetIndexRowLength(const BYTE* row, uint32_t fixedLength, uint32_t available);
uint32_t GetVarColumnCount(const BYTE* row, uint32_t available);
// 1 when a plausible row (or forwarding stub) starts at offset of the page.
int CheckRowAtOffset(const BYTE* page, uint32_t offset, uint16_t expectedColumns);

const char* SkipHexPrefix(const char* text);
uint32_t HexTextLength(const char* text);
uint32_t HexTextToBytes(const char* text, BYTE* bytes, uint32_t maximum);

struct PageId {
    uint32_t page;
    uint16_t file;
};
inline bool EqualPageId(const PageId& a, const PageId& b) { return a.page == b.page && a.file == b.file; }
inline bool NotEqualPageId(const PageId& a, const PageId& b) { return !EqualPageId(a, b); }
