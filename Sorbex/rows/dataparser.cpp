/*
 * Turns one log record into column, change or key text for a single table. A decode call picks the
 * row decoder by operation, m_row for inserts and deletes and m_mod for modifications, and leaves
 * the outcome in m_opcode and m_noData; the getters read these two fields to choose a decoder or
 * to report the end at once. Initialize must succeed first, since both decoders are created there.
 * BLOB columns take an extra step, in which the pointer stored in the row is followed with the
 * help of m_blobSource. The free functions at the end build key texts with decoders the caller
 * supplies and touch no parser state.
 */
#include "rows/dataparser.h"

#include <cassert>
#include <cstring>
#include <new>
#include <strings.h>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "CodePage.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/blob.h"
#include "rows/format.h"
#include "rows/keytext.h"
#include "rows/page.h"

namespace {

// Sets the last error and returns 0, so a failing path can do both in one return statement.
int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

// DecodeData and DecodeRowData answer a record of any other context with success and no data,
// while DecodeInsDelPair refuses it with 0.
bool CarriesTableRows(uint8_t context) {
    return context == LCX_HEAP || context == LCX_CLUSTERED || context == LCX_MARK_AS_GHOST;
}

bool IsDataRowType(uint8_t type) { return type == Row::kPrimary || type == Row::kForwarded || type == Row::kGhostData; }

bool IsBlobType(uint8_t type) { return type == XType::kImage || type == XType::kText || type == XType::kNText; }

// A record that fails this test is not an error: the decode returns 1 with m_noData set, and the
// getters report the end.
bool IsWholeDataRow(const LOGREC_HDR& record) {
    return IsDataRowType(GetLogRecordRowType(record)) && IsLogRecordRowComplete(record);
}

}  // namespace

// No row decoder exists yet, so each decode call and getter fails with "CDataParser is not
// initialized" until Initialize has succeeded.
CDataParser::CDataParser(DB* connection, const CColumnDesc* desc, CVlog* vlog)
    : m_db(connection), m_vlog(vlog), m_desc(desc) {}

CDataParser::~CDataParser() { FreeRows(); }

// Pool buffers have one fixed size. A class grown beyond it trips the assert in a debug build and
// ends in bad_alloc in a release build, instead of overrunning the buffer. Null must not be
// returned, because the constructor would then run on it.
void* CDataParser::operator new(size_t size) {
    assert(size <= static_cast<size_t>(TheDataParserPool.GetBufSiz()));
    void* p = size <= static_cast<size_t>(TheDataParserPool.GetBufSiz()) ? TheDataParserPool.getBuf() : nullptr;
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void CDataParser::operator delete(void* p) {
    if (p != nullptr) TheDataParserPool.freeBuf(p);
}

// May be called again, as the old decoders are released first. If the second allocation fails,
// m_row stays allocated while m_initialized remains false, so the parser refuses work and the next
// FreeRows releases it.
int CDataParser::Initialize() {
    FreeRows();
    try {
        m_row = new CDataRow(m_desc);
    } catch (const std::bad_alloc&) {
        return Fail("new CDataRow returned NULL");
    }
    try {
        m_mod = new CModRow(m_desc);
    } catch (const std::bad_alloc&) {
        return Fail("new CModRow returned NULL");
    }
    m_initialized = true;
    // Nothing has been decoded yet, so a getter called now reports the end.
    m_noData = true;
    return 1;
}

// Nulling the pointers makes repeated calls harmless; Initialize calls this on a fresh parser and
// the destructor calls it again.
void CDataParser::FreeRows() {
    delete m_row;
    delete m_mod;
    m_row = nullptr;
    m_mod = nullptr;
    m_initialized = false;
}

int CDataParser::RequireInitialized() const {
    if (!m_initialized) return Fail("CDataParser is not initialized");
    return 1;
}

// Returns 1 with m_noData set when the record has nothing to show, and 0 when decoding failed. A
// null connection or vlog keeps the stored one, whereas proxy and dictionary are overwritten even
// by null.
int CDataParser::DecodeData(const LOGREC_HDR& record, int history, DB* connection, const char* databaseName,
                            IFileProxy* proxy, CVlog* vlog, CDBObject* dictionary) {
    if (!RequireInitialized()) return 0;
    m_db = connection != nullptr ? connection : m_db;
    m_proxy = proxy;
    if (vlog != nullptr) m_vlog = vlog;
    m_dictionary = dictionary;
    m_noData = false;
    m_opcode = record.opcode;
    // BlobValueText builds its reader from this copy later, when the caller's record may be gone.
    m_blobSource.Keep(record);
    if (!CarriesTableRows(record.context)) {
        m_noData = true;
        return 1;
    }
    switch (record.opcode) {
    case LOP_INSERT_ROWS:
    case LOP_DELETE_ROWS:
        if (!IsWholeDataRow(record)) {
            m_noData = true;
            return 1;
        }
        if (!m_row->DecodeData(record)) {
            m_noData = true;
            return 0;
        }
        return 1;
    case LOP_MODIFY_ROW:
    case LOP_MODIFY_COLUMNS:
        // With the history the rows before and after the change are
        // rebuilt from the row's revisions and the database; without it the
        // change is decoded on template rows.
        if (history && m_history == nullptr) {
            m_noData = true;
            return Fail("The row history is not available to decode the record");
        }
        // Both branches leave their result in m_mod, where GetNextModifyData and GetNextKeyData
        // look for it.
        if (history ? !m_history(*m_mod, record, m_db, databaseName, m_proxy, m_vlog, dictionary)
                    : !m_mod->Decode(record)) {
            m_noData = true;
            return 0;
        }
        return 1;
    default:
        m_noData = true;
        return Fail("unable to decode data for this opcode");
    }
}

// Presents a delete and an insert as one modification: m_opcode becomes LOP_MODIFY_ROW, so the
// result is read with GetNextModifyData, and GetNextColumnData reports the end. Records in the
// wrong order or context return 0 before any state changes and without an error text.
int CDataParser::DecodeInsDelPair(const LOGREC_HDR& deleteRecord, const LOGREC_HDR& insertRecord) {
    if (!RequireInitialized()) return 0;
    if (!CarriesTableRows(deleteRecord.context) || !CarriesTableRows(insertRecord.context) ||
        deleteRecord.opcode != LOP_DELETE_ROWS || insertRecord.opcode != LOP_INSERT_ROWS)
        return 0;
    m_opcode = LOP_MODIFY_ROW;
    m_noData = false;
    if (!IsWholeDataRow(deleteRecord) || !IsWholeDataRow(insertRecord)) {
        m_noData = true;
        return 1;
    }
    if (!m_mod->DecodeInsDelPair(deleteRecord, insertRecord)) {
        m_noData = true;
        return 0;
    }
    return 1;
}

// For an insert or delete nothing but the record's opcode and context is read. SetRow keeps a
// pointer to base rather than a copy, so the buffer must stay valid while the getters are in use.
int CDataParser::DecodeRowData(const LOGREC_HDR& record, const uint8_t* base, uint32_t baseLength) {
    if (!RequireInitialized()) return 0;
    m_opcode = record.opcode;
    m_noData = false;
    if (!CarriesTableRows(record.context)) {
        m_noData = true;
        return 1;
    }
    int ok = 0;
    switch (record.opcode) {
    case LOP_INSERT_ROWS:
    case LOP_DELETE_ROWS:
        ok = m_row->SetRow(base, baseLength);
        break;
    case LOP_MODIFY_ROW:
    case LOP_MODIFY_COLUMNS:
        ok = m_mod->DecodeWithBase(record, base, baseLength);
        break;
    default:
        m_noData = true;
        return Fail("unable to decode data for this opcode");
    }
    // Makes the getters report the end instead of asking a decoder that refused its input.
    if (!ok) m_noData = true;
    return ok;
}

int CDataParser::DecodeRow(const uint8_t* row, uint32_t length) {
    if (!RequireInitialized()) return 0;
    // There is no log record here; posing as an insert routes the column and key getters to m_row.
    m_opcode = LOP_INSERT_ROWS;
    m_noData = false;
    if (!m_row->SetRow(row, length)) {
        m_noData = true;
        return 0;
    }
    return 1;
}

// Each call gives the next column, because index -1 lets the row's own cursor advance. A parser
// that holds a modification or no data reports the end with 1, so 0 is left for real failures.
int CDataParser::GetNextColumnData(int noBlob, const char16_t** name, const char** value, int* end) {
    *name = nullptr;
    *value = nullptr;
    *end = 0;
    if (!RequireInitialized()) return 0;
    if (m_noData || (m_opcode != LOP_INSERT_ROWS && m_opcode != LOP_DELETE_ROWS)) {
        *end = 1;
        return 1;
    }
    uint8_t type = 0;
    int isNull = 0;
    if (!m_row->GetColumnValue(name, value, &type, end, -1, 0, 0, &isNull)) return 0;
    // The type is that of the stored value, which can differ from the declared one: an in-row BLOB
    // read as a variable type is already complete and returns here.
    if (*end || isNull || !IsBlobType(type)) return 1;
    uint32_t index = 0;
    // The name is mapped back to an index because the row's cursor has already moved past the
    // column.
    if (!m_desc->FindColumn(*name, &index)) return Fail("Key column not found in the row");
    return BlobValueText(*m_row, index, type, noBlob, value);
}

// A text pointer's value text: the value lies on text pages, read from the
// decoded record's transaction (the text it replaces the value text with
// lives in the row's text buffer).
int CDataParser::BlobValueText(CDataRow& row, uint32_t index, uint8_t type, int noBlob, const char** value) {
    char* text = row.TextBuffer();
    // With noBlob set a fixed notice replaces the value and no BLOB is read; the + 1 copies the
    // terminator too.
    if (noBlob) {
        std::memcpy(text, kBlobNotCaptured, std::strlen(kBlobNotCaptured) + 1);
        *value = text;
        return 1;
    }
    // Null values read as the word NULL, and there is no pointer to follow for them.
    if (*value == nullptr || strcasecmp(*value, "NULL") == 0) return 1;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int isNull = 0, found = 0;
    // The reader needs the pointer's own bytes, as *value holds only their text form.
    if (!row.GetColumnRaw(index, &bytes, &length, &isNull, &found)) return 0;
    CLogBlob blob(m_proxy, m_vlog, m_blobSource.record);
    blob.SetMode(kRowDecoderBlobLimit);
    const char* blobText = nullptr;
    int truncated = 0;
    if (!blob.GetValueText(bytes, length, type, 0, &blobText, &truncated)) return 0;
    const size_t n = std::strlen(blobText);
    // A text value is text of its column's code page.
    const unsigned codePage = type == XType::kText ? ColumnCodePage(m_desc->GetColumn(index)) : CP_ACP;
    // Conversion is tried only for a code page other than CP_ACP. If it fails, the text is handed
    // out unconverted rather than lost.
    if (codePage == CP_ACP ||
        !CodePageText(codePage, reinterpret_cast<const uint8_t*>(blobText), static_cast<uint32_t>(n),
                      kValueTextNarrow, text, kValueTextSize)) {
        // A text of 10 bytes is copied as 11, terminator included. One that does not fit is cut to
        // kValueTextSize bytes, and the next line turns the last of them into the terminator.
        std::memcpy(text, blobText, n + 1 < kValueTextSize ? n + 1 : kValueTextSize);
        text[kValueTextSize - 1] = '\0';
    }
    *value = text;
    return 1;
}

int CDataParser::GetNextModifyData(int noBlob, const char16_t** name, const char** before, const char** after,
                                   int* end) {
    *name = nullptr;
    *before = *after = nullptr;
    *end = 0;
    if (!RequireInitialized()) return 0;
    if (m_noData || (m_opcode != LOP_MODIFY_ROW && m_opcode != LOP_MODIFY_COLUMNS)) {
        *end = 1;
        return 1;
    }
    CModRow::ChangedColumn changed;
    if (!m_mod->GetNextModifyData(name, before, after, end, &changed)) return 0;
    // A changed text pointer: its values before and after, as an insert's
    // and a delete's are given. Template rows hold no whole pointer.
    if (*end || !m_mod->IsBaseKnown()) return 1;
    // The sides are tested separately because a change can turn null into a value or the reverse:
    // with beforeNull set, only the after side goes through BlobValueText.
    if (!changed.beforeNull && IsBlobType(changed.beforeType) &&
        !BlobValueText(m_mod->Before(), changed.index, changed.beforeType, noBlob, before))
        return 0;
    if (!changed.afterNull && IsBlobType(changed.afterType) &&
        !BlobValueText(m_mod->After(), changed.index, changed.afterType, noBlob, after))
        return 0;
    return 1;
}

int CDataParser::GetNextKeyData(const char16_t** name, const char** value, int* end) {
    *name = nullptr;
    *value = nullptr;
    *end = 0;
    if (!RequireInitialized()) return 0;
    if (m_noData) {
        *end = 1;
        return 1;
    }
    if (m_opcode == LOP_INSERT_ROWS || m_opcode == LOP_DELETE_ROWS) return m_row->GetNextKeyData(name, value, end);
    // A pair decoded by DecodeInsDelPair also lands here, since its opcode was set to
    // LOP_MODIFY_ROW.
    return m_mod->GetNextKeyData(name, value, end);
}

// Writes the parts in key order, not table order: with key columns at table positions 2 and 0,
// column 2 comes first. The caller's decoder is rebound to desc and loses whatever row it held.
int GetKeyFromRow(char* text, uint32_t capacity, const uint8_t* row, uint32_t rowLength, const CColumnDesc* desc,
                  CDataRow* decoder) {
    CKeyText key(text, capacity);
    if (!decoder->Reinitialize(desc) || !decoder->SetRow(row, rowLength)) return 0;
    // Without key columns the loop does not run, and only the uniqueifier is appended.
    const CColumnDesc* keyDesc = desc->GetKeyColCnt() != 0 ? desc->GetKeyDesc() : nullptr;
    const uint32_t keys = keyDesc != nullptr ? keyDesc->GetColCnt() : 0;
    for (uint32_t i = 0; i < keys; ++i) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        uint8_t type = 0;
        int end = 0, isNull = 0;
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        int found = 0;
        const uint32_t index = keyDesc->GetColumn(i).keyIndex;
        // Asked before the value text because it reports found: a column missing from the row must
        // fail, while a null one becomes a null part.
        if (!decoder->GetColumnRaw(index, &bytes, &length, &isNull, &found)) return 0;
        if (!found) return Fail("Key column not found in the row");
        if (!decoder->GetColumnValue(&name, &value, &type, &end, static_cast<int32_t>(index), kValueTextUtf8, 0,
                                     &isNull))
            return 0;
        if (!(isNull ? key.AppendNull() : key.AppendPart(value, static_cast<uint32_t>(std::strlen(value)))))
            return Fail(kKeyTextTooLong);
    }
    int32_t uniqueifier = 0;
    // The result can be ignored, since a row without a uniqueifier leaves 0 and that is appended
    // all the same.
    decoder->GetUniqueifier(&uniqueifier);
    if (!key.AppendUniqueifier(uniqueifier)) return Fail(kKeyTextTooLong);
    return 1;
}

namespace {

// The key text of the key element a modify decoder holds.
int KeyTextOfMod(CModRow* decoder, CKeyText& key) {
    for (;;) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        int end = 0, isNull = 0;
        if (!decoder->GetNextKeyData(&name, &value, &end, &isNull, kValueTextUtf8)) return 0;
        if (end) break;
        // An empty value ('' in a character key column) is a key part as
        // any other, the last one included.
        if (!(isNull ? key.AppendNull() : key.AppendPart(value, static_cast<uint32_t>(std::strlen(value)))))
            return Fail(kKeyTextTooLong);
    }
    // GetKeyFromRow accepts a table without key columns; here a key with no parts is a failure.
    if (key.Parts() == 0) return Fail("Key column not found in the row");
    int32_t uniqueifier = 0;
    decoder->GetUniqueifier(&uniqueifier);
    if (!key.AppendUniqueifier(uniqueifier)) return Fail(kKeyTextTooLong);
    return 1;
}

#ifndef NDEBUG
// The record decoded whole gives the same answer, text and error text as
// its key decoded alone.
void CheckKeyAgainstWholeDecode(const LOGREC_HDR& record, const CColumnDesc* desc, int ok, const char* text,
                                uint32_t capacity) {
    // The second decode may set an error text of its own, so the caller's is saved here and put
    // back at the end.
    const std::string error = SbxGetLastErrorMsg();
    CModRow whole(desc);
    // Holds at least one byte, so the buffer exists even for a capacity of 0, which the key writer
    // is still told.
    std::vector<char> wholeText(capacity != 0 ? capacity : 1, '\0');
    CKeyText key(wholeText.data(), capacity);
    int wholeOk = whole.Decode(record);
    if (wholeOk) wholeOk = KeyTextOfMod(&whole, key);
    assert(wholeOk == ok);
    assert(SbxGetLastErrorMsg() == error);
    assert(capacity == 0 || std::strcmp(wholeText.data(), text) == 0);
    (void)ok;
    (void)text;
    SbxSetLastErrorMsg(error.c_str());
}
#endif

}  // namespace

int GetKeyFromMod(const LOGREC_HDR& record, char* text, uint32_t capacity, const CColumnDesc* desc, CModRow* decoder) {
    // The key element alone: the rows before and after the change are not
    // needed for the key, and building them was most of the decoding.
    CKeyText key(text, capacity);
    int ok = decoder->Reinitialize(desc) && decoder->DecodeKey(record);
    if (ok) ok = KeyTextOfMod(decoder, key);
#ifndef NDEBUG
    // The check uses its own CModRow, which leaves the caller's decoder as it was.
    if (desc != nullptr) CheckKeyAgainstWholeDecode(record, desc, ok, text, capacity);
#endif
    return ok;
}

int DecodeRawRecordRow(const uint8_t* raw, char* text, uint32_t capacity, const CColumnDesc* desc,
                       CModRow* decoder) {
    LOGREC_HDR record{};
    record.opcode = raw[kLogRecordOpcodeOffset];
    record.context = raw[kLogRecordContextOffset];
    // The body is not copied but points behind the header inside raw, so raw must stay valid
    // throughout the call.
    record.body = raw + kLogRecordHeaderSize;
    record.length = ByteIo::GetU16(raw + kLogRecordLengthOffset);
    return GetKeyFromMod(record, text, capacity, desc, decoder);
}
