/*
 * Rebuilds the history of one table row from the transaction log, from its newest image back to
 * older ones. A base image comes from the live page or, failing that, from a whole row image in
 * the log; each further step follows the previous-page LSNs to the row's next older committed
 * change and works it into m_row. When the page chain breaks, a sequential backward scan takes
 * over. The walks share m_rowId, m_chainLsn and the m_lastRev fields as their position, and the
 * log reader's own position as well, so a record must be read again after a nested search.
 * Initialize has to come before SetKey and SetBase, and GetNextRow needs a base. The last function
 * uses such a walk to decode a single modify record against the row's earlier images.
 */
#include "history/rowrev.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ByteIo.h"
#include "CodePage.h"
#include "DB.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "rows/dbobject.h"
#include "rows/format.h"
#include "rows/modrow.h"
#include "rows/page.h"
#include "history/reconstruct.h"
#include "records/transdesc.h"
#include "log/vlog.h"

namespace {

// The opcode of the record a page split writes for rows it takes off a page. IsRowChange does not
// include it, so the clustered walk has to test for it first.
constexpr uint8_t kOpDeleteSplit = 11;
// A data record is at least its fixed part and row locator.
constexpr uint32_t kMinDataRecord = 48;
// Where a data record holds the LSN of the change made to its page before it. The LSN takes 10
// bytes (4 + 4 + 2), so it ends at byte 46, inside the 48 bytes of kMinDataRecord.
constexpr uint32_t kPrevPageLsnOffset = 36;

// Stores the error text and gives the 0 that means failure here, so a method can report and leave
// in one statement.
int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

// These types take the character path of SetKey: blanks are allowed as a value, and the text is
// converted to the column's encoding before it is compared.
bool IsCharType(uint8_t type) {
    return type == XType::kText || type == XType::kNText || type == XType::kVarChar || type == XType::kChar ||
           type == XType::kNVarChar || type == XType::kNChar;
}
bool IsWideCharType(uint8_t type) {
    return type == XType::kNText || type == XType::kNVarChar || type == XType::kNChar;
}
// The types whose key literal is quoted.
bool IsQuotedType(uint8_t type) {
    // A value of another type must pass IsBareLiteral in SetKey, since it would stand in a
    // statement without quotes.
    return type == XType::kUniqueIdentifier || type == XType::kSmallDateTime || type == XType::kDateTime ||
           type == XType::kVarChar || type == XType::kChar || type == XType::kNVarChar || type == XType::kNChar;
}
// Setting bit 0x20 folds ASCII capitals to small letters, 'N' (0x4E) to 'n' (0x6E), so "NULL" and
// "Null" both count. The length must be exactly 4; a trailing blank makes it ordinary text.
bool IsNullText(const char* text, uint32_t length) {
    return length == 4 && (text[0] | 0x20) == 'n' && (text[1] | 0x20) == 'u' && (text[2] | 0x20) == 'l' &&
           (text[3] | 0x20) == 'l';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// NULL, a number or a byte string: the forms a bare literal may take.
bool IsBareLiteral(const char* t, uint32_t n) {
    // Accepts a text only when the whole of it is one literal. "-1.5e+3" passes: sign, two digits
    // around one point, then an exponent with a digit. "1.2.3" stops at the second point with i at
    // 3 of 5 and is refused, as are "1e", "." and an empty text.
    if (IsNullText(t, n)) return true;
    if (n > 2 && t[0] == '0' && (t[1] | 0x20) == 'x') {
        // After the 0x prefix the text is judged as a byte string alone. An odd number of digits
        // passes, while a bare "0x" has n == 2, falls through to the number scan and is refused at
        // the 'x'.
        for (uint32_t i = 2; i < n; ++i)
            if (!IsHexDigit(t[i])) return false;
        return true;
    }
    uint32_t i = 0;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    uint32_t digits = 0;
    bool point = false;
    for (; i < n; ++i) {
        if (IsDigit(t[i])) {
            ++digits;
        } else if (t[i] == '.' && !point) {
            point = true;
        } else {
            // Leaves i on the first character that is not part of the mantissa: the exponent
            // letter, or one that makes the final test fail.
            break;
        }
    }
    if (digits == 0) return false;
    if (i < n && (t[i] | 0x20) == 'e') {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        uint32_t exponent = 0;
        for (; i < n && IsDigit(t[i]); ++i) ++exponent;
        if (exponent == 0) return false;
    }
    // Anything left after the number, a blank or a second word, makes the text no literal.
    return i == n;
}

// Row kinds that hold column values. Forwarding stubs hold just a row id and would not decode
// against the column description.
bool IsDataRowType(uint8_t type) { return type == Row::kPrimary || type == Row::kForwarded || type == Row::kGhostData; }
// Keeps the walks to records about the table's own rows; records with another context are passed
// over even when they name the same object.
bool CarriesTableRows(uint8_t context) {
    return context == LCX_HEAP || context == LCX_CLUSTERED || context == LCX_MARK_AS_GHOST;
}
bool IsRowChange(uint8_t op) {
    return op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS || op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS;
}

// Reads the 10 bytes of a stored LSN: VLF and block as 4 bytes each, slot as 2.
LSN ReadLsn(const uint8_t* at) {
    LSN l;
    l.vlfNum = ByteIo::GetU32(at);
    l.blockNum = ByteIo::GetU32(at + 4);
    l.slotNum = ByteIo::GetU16(at + 8);
    return l;
}
ROWID RecordRowId(const uint8_t* raw) {
    ROWID id;
    id.page = ByteIo::GetU32(raw + kRowLocatorOffset);
    id.file = ByteIo::GetU16(raw + kRowLocatorOffset + 4);
    id.slot = ByteIo::GetU16(raw + kRowLocatorOffset + 6);
    return id;
}
XactId RecordXact(const uint8_t* raw) {
    return XactId{ByteIo::GetU32(raw + kLogRecordXactOffset), ByteIo::GetU16(raw + kLogRecordXactHighOffset)};
}
// A transaction id has 48 bits, 32 low and 16 high, and both parts must agree.
bool SameXact(const XactId& a, const XactId& b) { return a.low == b.low && a.high == b.high; }
uint32_t RecordLength(const uint8_t* raw) { return ByteIo::GetU16(raw + kLogRecordLengthOffset); }
// The stub must have at least Row::kStubSize bytes; callers working on log images test the length
// first.
ROWID StubTarget(const uint8_t* stub) {
    ROWID id;
    id.page = ByteIo::GetU32(stub + Row::kStubPageOffset);
    id.file = ByteIo::GetU16(stub + Row::kStubFileOffset);
    id.slot = ByteIo::GetU16(stub + Row::kStubSlotOffset);
    return id;
}
LSN PageLsn(const uint8_t* page) { return ReadLsn(page + Page::kPageLsnOffset); }
// A data page through the proxy with its sectors' torn bits put back (the
// slot array's last entry and every row byte at a sector's end carry them
// on disk), and the row at at.slot: null when the page belongs to another
// object or the slot holds no plausible row.
int ReadRestoredPage(IFileProxy* proxy, uint32_t objectId, const ROWID& at, BYTE** page, const BYTE** row) {
    // A result of 0 means the page could not be had. An empty slot or a foreign page gives 1 with
    // a null row, so callers can tell the two apart.
    if (!ReadPageRow(proxy, objectId, at.file, at.page, at.slot, page, row)) return 0;
    // The row that ReadPageRow found was looked up before the torn bits were put back. That
    // pointer is dropped, and the row is found again through the restored slot array.
    CheckTornPage(*page);
    *row = nullptr;
    // An object id of 0 turns the ownership test off.
    if (objectId != 0 && ByteIo::GetU32(*page + Page::kObjectIdOffset) != objectId) return 1;
    return GetRowFromPage(*page, at.slot, row);
}
// The description of a row record read at lsn; its opcode comes with its
// transaction's end.
ROW_REVISION RevisionOf(const uint8_t* raw, const LSN& lsn) {
    ROW_REVISION rev{};
    rev.context = raw[kLogRecordContextOffset];
    rev.readLsn = lsn;
    // recordLsn takes the LSN in the record's own previous-LSN field, while readLsn is where the
    // record itself lies; the walks go by readLsn.
    rev.recordLsn = ReadLsn(raw + kLogRecordPrevLsnOffset);
    rev.xactId = RecordXact(raw);
    return rev;
}

// Compares from the year down to the milliseconds and leaves out wDayOfWeek, which lies between
// month and day in SYSTEMTIME and would spoil a plain memory comparison.
int CompareTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    const uint16_t x[] = {a.wYear, a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond, a.wMilliseconds};
    const uint16_t y[] = {b.wYear, b.wMonth, b.wDay, b.wHour, b.wMinute, b.wSecond, b.wMilliseconds};
    for (size_t i = 0; i < 7; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

// The row images of an INSERT_ROWS or DELETE_ROWS record, one by one.
class RowImages {
public:
    // The record is not copied, so the object is good only as long as the bytes at raw stay in
    // place and the log reader is not moved.
    explicit RowImages(const uint8_t* raw) : m_raw(raw) {
        const uint8_t op = raw[kLogRecordOpcodeOffset];
        m_ok = m_elements.Init(raw, RecordLength(raw),
                               op == LOP_INSERT_ROWS ? RawRecord::kInsertCountOffset : RawRecord::kDeleteCountOffset,
                               reinterpret_cast<uintptr_t>(raw));
        // A DELETE_ROWS holds one row.
        m_left = m_ok ? (op == LOP_DELETE_ROWS && m_elements.Count() > 1 ? 1 : m_elements.Count()) : 0;
    }
    // False means no more images, but a zero-length image also gives false, even when later ones
    // are left. The single row of a DELETE_ROWS comes through GetRawRecordRow, not through the
    // element walk.
    bool Next(const uint8_t** row, uint16_t* length) {
        if (m_left == 0) return false;
        --m_left;
        if (m_raw[kLogRecordOpcodeOffset] == LOP_DELETE_ROWS) {
            m_left = 0;
            *row = GetRawRecordRow(m_raw, length);
            return *row != nullptr && *length != 0;
        }
        return m_elements.Next(row, length) && *length != 0;
    }

private:
    const uint8_t* m_raw;
    CRecordElements m_elements;
    bool m_ok = false;
    uint32_t m_left = 0;
};

}  // namespace

// Objects live in fixed-size pool blocks, so a new member must keep the class within 2132 bytes.
// The large buffers hang off pointers and do not count.
static_assert(sizeof(CRowRev) <= 2132, "a CRowRev fits a block of TheRowRevPool");

void* CRowRev::operator new(size_t size) {
    // The assert stops debug builds; otherwise a size too large for a block takes the same way as
    // an exhausted pool and throws. Callers of new therefore catch std::bad_alloc instead of
    // testing for null.
    assert(size <= static_cast<size_t>(TheRowRevPool.GetBufSiz()));
    void* p = size <= static_cast<size_t>(TheRowRevPool.GetBufSiz()) ? TheRowRevPool.getBuf() : nullptr;
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void CRowRev::operator delete(void* p) {
    if (p != nullptr) TheRowRevPool.freeBuf(p);
}

// A buffer that cannot be had does not throw here. It sets the error text and leaves a null
// pointer, which Initialize tests again before anything uses it.
CRowRev::CRowRev(DB* connection, const char* databaseName, const char16_t* tableName, uint32_t objectId,
                 IFileProxy* proxy)
    : m_objectId(objectId), m_db(connection), m_proxy(proxy) {
    std::memset(m_databaseName, 0, sizeof m_databaseName);
    std::memset(m_tableName, 0, sizeof m_tableName);
    if (databaseName != nullptr) std::strncpy(m_databaseName, databaseName, sizeof m_databaseName - 1);
    // Copies at most 255 characters; the zeroed array supplies the ending zero for longer names
    // too.
    for (size_t i = 0; tableName != nullptr && tableName[i] != 0 && i + 1 < 256; ++i) m_tableName[i] = tableName[i];
    // Besides its use for statements, this buffer takes the realigned copy of a record in SetBase.
    m_statement.reset(new (std::nothrow) char[kRowRevStatementBytes]);
    m_keys.reset(new (std::nothrow) KEY_COLUMN[kMaxKeyColumns]);
    m_keyValues = static_cast<char*>(TheBufPool.getBuf());
    m_row = static_cast<uint8_t*>(TheBufPool.getBuf());
    m_savedRow = static_cast<uint8_t*>(TheBufPool.getBuf());
    if (m_keyValues == nullptr || m_row == nullptr || m_savedRow == nullptr || !m_statement || !m_keys)
        SbxSetLastErrorMsg("TheBufPool.getBuf() returned NULL");
    if (m_keyValues != nullptr) std::memset(m_keyValues, 0, static_cast<size_t>(TheBufPool.GetBufSiz()));
}

CRowRev::~CRowRev() {
    // Only the decoders and the three pool buffers are released here. The connection, the file
    // proxy, the log reader and the column description are borrowed and must outlive the object's
    // use of them.
    delete m_rowDecoder;
    delete m_keyDecoder;
    delete m_modDecoder;
    delete m_modKeyDecoder;
    for (void* b : {static_cast<void*>(m_keyValues), static_cast<void*>(m_row), static_cast<void*>(m_savedRow)})
        if (b != nullptr) TheBufPool.freeBuf(b);
}

int CRowRev::FreshDecoders() {
    // The decoders are made once and then set to the current description on each Initialize. If
    // one allocation fails, those already made stay in their members for the destructor or a later
    // try.
    try {
        if (m_rowDecoder == nullptr) m_rowDecoder = new CDataRow(m_desc);
        if (m_keyDecoder == nullptr) m_keyDecoder = new CDataRow(m_desc);
        if (m_modDecoder == nullptr) m_modDecoder = new CModRow(m_desc);
    } catch (const std::bad_alloc&) {
        return Fail("new CDataRow returned NULL");
    }
    m_rowDecoder->Reinitialize(m_desc);
    m_keyDecoder->Reinitialize(m_desc);
    m_modDecoder->Reinitialize(m_desc);
    return 1;
}

// Forgets the position, the base and the last revision. The sought key, the limits and the ordinal
// stay, which is why Reinitialize calls ClearKey as well.
void CRowRev::ClearWalk() {
    m_started = m_baseSet = m_end = 0;
    m_scanning = m_chainBroken = 0;
    m_rowLength = 0;
    m_rowId = ROWID{};
    m_chainLsn = LSN{};
    m_baseRevision = ROW_REVISION{};
    m_startRowId = m_stubRowId = ROWID{};
    m_baseChanged = 0;
    m_lastRevLsn = LSN{};
    m_lastRevOpcode = 0;
    m_lastRevXact = XactId{};
    m_stopLsn = LSN{};
    m_savedLength = 0;
    m_rowDecoded = 0;
    m_dataCursor = 0;
}

// Rewinds the value buffer to its start, so the pointers in the old KEY_COLUMN entries must not be
// used any more.
void CRowRev::ClearKey() {
    m_keyCount = 0;
    m_keyValuesUsed = 0;
    m_uniqueifier = 0;
}

// Drops the base and the last revision but keeps the key and the saved image. After it GetNextRow
// fails until a base is set, while GetNextRevision finds a base itself.
void CRowRev::Clear() {
    m_started = m_baseSet = m_end = 0;
    m_lastRevLsn = LSN{};
    m_lastRevOpcode = 0;
    m_lastRevXact = XactId{};
}

int CRowRev::Reinitialize(const SYSTEMTIME* timeLimit, CVlog* vlog, const CColumnDesc* desc, int32_t ordinal,
                          DB* connection, const char* databaseName, const char16_t* tableName, uint32_t objectId,
                          IFileProxy* proxy, const LSN* lsnLimit) {
    // Makes the object ready for another table while its pool buffers and decoders are kept for
    // reuse.
    ClearWalk();
    ClearKey();
    std::memset(m_databaseName, 0, sizeof m_databaseName);
    std::memset(m_tableName, 0, sizeof m_tableName);
    if (databaseName != nullptr) std::strncpy(m_databaseName, databaseName, sizeof m_databaseName - 1);
    for (size_t i = 0; tableName != nullptr && tableName[i] != 0 && i + 1 < 256; ++i) m_tableName[i] = tableName[i];
    m_objectId = objectId;
    m_db = connection;
    m_proxy = proxy;
    return Initialize(timeLimit, vlog, desc, ordinal, lsnLimit);
}

int CRowRev::Initialize(const SYSTEMTIME* timeLimit, CVlog* vlog, const CColumnDesc* desc, int32_t ordinal,
                        const LSN* lsnLimit) {
    // Repeats the test of the constructor's allocations, since a constructor that does not throw
    // cannot report them otherwise.
    if (m_keyValues == nullptr || m_row == nullptr || m_savedRow == nullptr || !m_statement || !m_keys)
        return Fail("TheBufPool.getBuf() returned NULL");
    if (desc == nullptr || vlog == nullptr) return Fail("Column descriptor not found");
    m_timeLimit = timeLimit != nullptr ? *timeLimit : SYSTEMTIME{};
    // A time limit counts only with a month and a day in it, so a null pointer and a zeroed
    // SYSTEMTIME both mean no limit.
    m_timeLimitSet = m_timeLimit.wMonth != 0 && m_timeLimit.wDay != 0;
    m_lsnLimit = lsnLimit != nullptr ? *lsnLimit : LSN{};
    m_vlog = vlog;
    m_desc = desc;
    // An ordinal of 0 keeps the one set before.
    if (ordinal != 0) m_ordinal = ordinal;
    m_transMode = 0;
    m_end = 0;
    // Decides between two ways of finding the row in the log: by its key when there is a clustered
    // key, otherwise by its row id.
    m_clustered = desc->GetKeyColCnt() != 0 && desc->GetKeyDesc() != nullptr;
    return FreshDecoders();
}

bool CRowRev::PastTimeLimit(const SYSTEMTIME& end) const {
    // The walk goes back in time, so "past" means earlier: with a limit of 10:00:00.000, a
    // transaction that ended at 09:59:59.999 stops the walk, and one that ended at 10:00:00.000 is
    // still taken.
    return m_timeLimitSet && CompareTime(end, m_timeLimit) < 0;
}
// A null limit LSN means no limit; a record exactly at the limit is still taken.
bool CRowRev::BelowLsnLimit(const LSN& lsn) const { return !IsNullLsn(m_lsnLimit) && CompareLsn(lsn, m_lsnLimit) < 0; }

// ---- The sought key ------------------------------------------------------------------

int CRowRev::AppendKey(const CColumn& column, uint16_t index, const char* text, uint32_t length, const uint8_t* raw,
                       uint32_t rawLength, int isNull) {
    // Adds one key column. The text and the stored bytes go one after the other into m_keyValues:
    // the text "42" with its two zeros takes bytes 0 to 3, and 4 raw bytes with 2 spare ones take
    // 4 to 9, so the next column starts at 10. The buffer does not move, so the pointers kept in
    // the entry hold until ClearKey.
    if (m_keyCount >= kMaxKeyColumns) return Fail("Too many key columns");
    const uint32_t capacity = static_cast<uint32_t>(TheBufPool.GetBufSiz());
    // Tested for both parts before anything is copied, so a value that does not fit leaves the key
    // as it was.
    if (m_keyValuesUsed + length + 2 + rawLength + 2 > capacity) return Fail("Key value buffer is full");
    KEY_COLUMN& k = m_keys[m_keyCount];
    char* at = m_keyValues + m_keyValuesUsed;
    std::memcpy(at, text, length);
    at[length] = at[length + 1] = '\0';
    m_keyValuesUsed += length + 2;
    k.name = column.name;
    k.columnIndex = index;
    k.type = column.xtype;
    k.value = at;
    k.length = length;
    k.isNull = isNull;
    // A null raw means the column is compared as text. An empty value has raw set with rawLength
    // 0, so the two cases must not be merged.
    k.raw = nullptr;
    k.rawLength = 0;
    if (raw != nullptr) {
        uint8_t* r = reinterpret_cast<uint8_t*>(m_keyValues + m_keyValuesUsed);
        if (rawLength != 0) std::memcpy(r, raw, rawLength);
        m_keyValuesUsed += rawLength + 2;
        k.raw = r;
        k.rawLength = rawLength;
    }
    ++m_keyCount;
    return 1;
}

int CRowRev::SetKey(const char16_t* column, const char* value, uint32_t length) {
    // Needs the description from Initialize. Calls add up: a key of several columns takes one call
    // for each, and ClearKey or Reinitialize starts a new key.
    if (m_desc == nullptr || column == nullptr || value == nullptr) return Fail("Key column not found");
    uint32_t index = 0;
    if (!m_desc->FindColumn(column, &index)) return Fail("Key column not found");
    const CColumn& c = m_desc->GetColumn(index);
    if (!IsCharType(c.xtype)) {
        // A value of length 0 counts as blank too, so an empty value is accepted for character
        // columns only.
        bool blank = true;
        for (uint32_t i = 0; i < length; ++i)
            if (value[i] != ' ') blank = false;
        if (blank) {
            const std::string name = Utf16ToAnsi(column, Utf16Length(column));
            const std::string text = "You may not enter blanks into a non-character column " + name + ".";
            return Fail(text.c_str());
        }
    }
    // The four letters stand for a null key in any column type, character columns included.
    const int isNull = IsNullText(value, length) ? 1 : 0;
    if (!IsQuotedType(c.xtype) && !IsBareLiteral(value, length))
        return Fail("The key value has not the form of its column's type");
    // Character values compare under the column's collation, other values
    // by value ("5.5" finds 5.5000): keep them in the form the row stores
    // them. A value whose text does not parse compares as the text the
    // row's value formats to.
    std::string raw;
    // Stays null for a null key and for a value that ParseValueText does not take; the comparison
    // then goes by null flag or by text.
    const uint8_t* rawBytes = nullptr;
    if (!isNull && IsCharType(c.xtype)) {
        std::u16string wide;
        // The value arrives as UTF-8 (code page 65001) and goes through UTF-16 to the column's own
        // encoding.
        MultiByteToUtf16(65001, value, length, wide);
        if (IsWideCharType(c.xtype)) {
            // Low byte first, as the row stores wide text: 'A' becomes the bytes 41 00.
            for (char16_t ch : wide) {
                raw.push_back(static_cast<char>(ch & 0xFF));
                raw.push_back(static_cast<char>(ch >> 8));
            }
        } else {
            // Narrow text of the column's code page.
            const unsigned codePage = ColumnCodePage(c);
            // CP_ACP is only a placeholder for the system's ANSI code page, so it is replaced by
            // the real number before the conversion.
            Utf16ToMultiByte(codePage == CP_ACP ? GetACP() : codePage, wide.data(), wide.size(), raw);
        }
        rawBytes = reinterpret_cast<const uint8_t*>(raw.data());
    } else if (!isNull) {
        std::vector<uint8_t> stored;
        if (ParseValueText(c, value, length, &stored)) {
            raw.assign(stored.begin(), stored.end());
            rawBytes = reinterpret_cast<const uint8_t*>(raw.data());
        }
    }
    return AppendKey(c, static_cast<uint16_t>(index), value, length, rawBytes, static_cast<uint32_t>(raw.size()),
                     isNull);
}

int CRowRev::SetKey(const char16_t* keyText) {
    if (keyText == nullptr) return Fail("Key column not found");
    std::u16string text(keyText);
    // Splits at the first '=', so the value may hold further ones: "Name=a=b" gives column Name
    // and value "a=b". Nothing is trimmed, and blanks around the sign become part of the column
    // name or the value.
    const size_t eq = text.find(u'=');
    if (eq == std::u16string::npos || eq == 0) return Fail("A key is given as COLUMN=VALUE");
    const std::u16string column = text.substr(0, eq);
    std::string value;
    Utf16ToMultiByte(65001, text.data() + eq + 1, text.size() - eq - 1, value);
    return SetKey(column.c_str(), value.c_str(), static_cast<uint32_t>(value.size()));
}

// The sought key from a decoder holding a data row or a key index row.
int CRowRev::KeyFromDecoder(CDataRow& decoder) {
    // Replaces the whole sought key, uniqueifier included, by that of the decoded row. Both the
    // text and the stored bytes are kept, so later comparisons go by the bytes.
    ClearKey();
    const CColumnDesc* keyDesc = m_desc->GetKeyDesc();
    for (uint32_t i = 0; i < m_desc->GetKeyColCnt(); ++i) {
        const CColumn& kc = keyDesc->GetColumn(i);
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        int isNull = 0;
        if (!decoder.GetKeyColumnRaw(&bytes, &length, &isNull, i))
            return Fail("Key column not found in the row");
        // The value text, as the key literal writes it.
        const char16_t* name = nullptr;
        const char* value = nullptr;
        uint8_t type = 0;
        int end = 0, null2 = 0;
        // The two row forms count columns differently. For a key column at position 0 of the key
        // that is column 3 of the table, an index row is asked for 0 and a data row for 3.
        const int32_t at = decoder.IsIndexRow() ? static_cast<int32_t>(i) : static_cast<int32_t>(kc.keyIndex);
        if (!decoder.GetColumnValue(&name, &value, &type, &end, at, 0, 0, &null2) || value == nullptr)
            return Fail("Key column not found in the row");
        // The entry is built from the table's column, not the key description's, because the
        // matching methods look columns up by their table index.
        const CColumn& column = m_desc->GetColumn(kc.keyIndex);
        if (!AppendKey(column, kc.keyIndex, value, static_cast<uint32_t>(std::strlen(value)), isNull ? nullptr : bytes,
                       isNull ? 0 : length, isNull))
            return 0;
    }
    // Stays 0 when the decoder gives none, which then stands for a row without a uniqueifier.
    int32_t u = 0;
    decoder.GetUniqueifier(&u);
    m_uniqueifier = u;
    return 1;
}

int CRowRev::KeyFromRow(const uint8_t* row, uint32_t length) {
    // The key decoder is set to the table's description each time, because KeyFromModify leaves it
    // on the key description.
    if (!m_keyDecoder->Reinitialize(m_desc) || !m_keyDecoder->SetRow(row, length)) return 0;
    return KeyFromDecoder(*m_keyDecoder);
}

int CRowRev::KeyFromModify(const uint8_t* raw, uint32_t rawLength) {
    // A modify record has no whole row; its third element is the row's key in index row form, and
    // that is where the key is taken from.
    CRecordElements elements;
    if (!elements.Init(raw, rawLength, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(raw))) return 0;
    if (elements.Count() < 3) return Fail("This log record is incomplete. It is probably part of an aborted transaction.");
    const uint8_t* element = nullptr;
    uint16_t length = 0;
    for (int i = 0; i < 3; ++i)
        if (!elements.Next(&element, &length)) return 0;
    // An empty third element means the record names no key, so the row it changed cannot be looked
    // for.
    if (length == 0) return Fail("This log record is incomplete. It is probably part of an aborted transaction.");
    if (!m_keyDecoder->Reinitialize(m_desc->GetKeyDesc()) || !m_keyDecoder->SetIndexRow(element, length)) return 0;
    return KeyFromDecoder(*m_keyDecoder);
}

// Key values compare by their type under the column's collation; values
// given as text only (numbers through SetKey) compare as the texts the
// row's value formats to.
int CRowRev::RowMatchesKey(const uint8_t* row, uint32_t length, int* match, int anyUniqueifier) {
    *match = 0;
    // A row the decoder does not take counts as no match and not as an error, so one odd row does
    // not stop a search. The call reloads m_rowDecoder, so any decoded state held there for
    // GetNextRevData is gone afterwards.
    if (!m_rowDecoder->Reinitialize(m_desc) || !m_rowDecoder->SetRow(row, length)) return 1;
    const CColumnDesc* keyDesc = m_desc->GetKeyDesc();
    for (uint32_t i = 0; i < m_keyCount; ++i) {
        const KEY_COLUMN& k = m_keys[i];
        uint32_t position = 0;
        bool inKey = false;
        for (uint32_t p = 0; p < m_desc->GetKeyColCnt(); ++p)
            if (keyDesc->GetColumn(p).keyIndex == k.columnIndex) {
                position = p;
                inKey = true;
            }
        const CColumn& column = m_desc->GetColumn(k.columnIndex);
        const uint8_t* bytes = nullptr;
        uint32_t n = 0;
        int isNull = 0, found = 0;
        if (!m_rowDecoder->GetColumnRaw(k.columnIndex, &bytes, &n, &isNull, &found) || !found)
            return Fail("Key column not found in the row");
        (void)position;
        (void)inKey;
        // Null matches null here, unlike in a comparison in SQL; null against a value is a
        // mismatch.
        if (isNull || k.isNull) {
            if (isNull != k.isNull) return 1;
            continue;
        }
        // Stored bytes are compared under the column's type and collation, so values that the
        // collation holds equal match even when their bytes differ.
        if (k.raw != nullptr) {
            if (CompareKeyValue(k.raw, k.rawLength, bytes, n, column) != 0) return 1;
            continue;
        }
        const char16_t* name = nullptr;
        const char* value = nullptr;
        uint8_t type = 0;
        int end = 0, null2 = 0;
        if (!m_rowDecoder->GetColumnValue(&name, &value, &type, &end, static_cast<int32_t>(k.columnIndex), 0, 0,
                                          &null2) ||
            value == nullptr)
            return 1;
        // Without stored bytes the texts must agree to the byte.
        if (std::strlen(value) != k.length || std::memcmp(value, k.value, k.length) != 0) return 1;
    }
    int32_t u = 0;
    m_rowDecoder->GetUniqueifier(&u);
    // Rows of a clustered index that is not unique may share all key values and differ only in the
    // uniqueifier; anyUniqueifier lets the caller accept the first of them.
    if (!anyUniqueifier && u != m_uniqueifier) return 1;
    *match = 1;
    return 1;
}

int CRowRev::RawRecordMatchesKey(const uint8_t* raw, uint32_t rawLength, int* match) {
    *match = 0;
    const uint8_t op = raw[kLogRecordOpcodeOffset];
    if (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS) {
        // Insert and delete records carry whole rows, which are tested one by one until one
        // matches; modify records are tested further down by their key element alone.
        RowImages rows(raw);
        const uint8_t* row = nullptr;
        uint16_t length = 0;
        while (rows.Next(&row, &length)) {
            if (!IsDataRowType(GetRowType(row))) continue;
            if (!RowMatchesKey(row, length, match)) return 0;
            if (*match) return 1;
        }
        return 1;
    }
    // Other opcodes carry no row of the table, so they give success with no match.
    if (op != LOP_MODIFY_ROW && op != LOP_MODIFY_COLUMNS) return 1;
    CRecordElements elements;
    if (!elements.Init(raw, rawLength, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(raw)) ||
        elements.Count() < 3)
        return 1;
    const uint8_t* element = nullptr;
    uint16_t length = 0;
    for (int i = 0; i < 3; ++i)
        if (!elements.Next(&element, &length)) return 1;
    // A decoder of its own, on the key description, so that neither m_rowDecoder nor m_keyDecoder
    // is disturbed in the middle of a walk.
    CDataRow key(m_desc->GetKeyDesc());
    if (length == 0 || !key.SetIndexRow(element, length)) return 1;
    const CColumnDesc* keyDesc = m_desc->GetKeyDesc();
    for (uint32_t i = 0; i < m_keyCount; ++i) {
        const KEY_COLUMN& k = m_keys[i];
        // kMaxKeyColumns lies beyond the last possible position and so marks "not in the key".
        // Such a column cannot be tested against a modify record, which has key columns only, and
        // the call fails.
        uint32_t position = kMaxKeyColumns;
        for (uint32_t p = 0; p < m_desc->GetKeyColCnt(); ++p)
            if (keyDesc->GetColumn(p).keyIndex == k.columnIndex) position = p;
        if (position == kMaxKeyColumns) return Fail("Key column not found in the row");
        const uint8_t* bytes = nullptr;
        uint32_t n = 0;
        int isNull = 0;
        if (!key.GetKeyColumnRaw(&bytes, &n, &isNull, position)) return Fail("Key column not found in the row");
        if (isNull || k.isNull) {
            if (isNull != k.isNull) return 1;
            continue;
        }
        const CColumn& column = m_desc->GetColumn(k.columnIndex);
        if (k.raw != nullptr) {
            if (CompareKeyValue(k.raw, k.rawLength, bytes, n, column) != 0) return 1;
            continue;
        }
        const char16_t* name = nullptr;
        const char* value = nullptr;
        uint8_t type = 0;
        int end = 0, null2 = 0;
        if (!key.GetColumnValue(&name, &value, &type, &end, static_cast<int32_t>(position), 0, 0, &null2) ||
            value == nullptr)
            return 1;
        if (std::strlen(value) != k.length || std::memcmp(value, k.value, k.length) != 0) return 1;
    }
    int32_t u = 0;
    key.GetUniqueifier(&u);
    if (u != m_uniqueifier) return 1;
    *match = 1;
    return 1;
}

// ---- The base -----------------------------------------------------------------------

void CRowRev::SaveBase() {
    // Keeps the current row with its row id and chain LSN as one unit, so UseSavedBase can start
    // the same walk again without reading the page or the log. It also clears m_end, which a base
    // search may have set on its way.
    std::memcpy(m_savedRow, m_row, m_rowLength);
    m_savedLength = m_rowLength;
    m_savedRowId = m_rowId;
    m_savedChainLsn = m_chainLsn;
    m_baseSet = 1;
    m_end = 0;
}

void CRowRev::UseSavedBase() {
    // Goes back to the image SaveBase kept, which must have been called before. With m_started at
    // 0 the next GetNextRow hands out the base again, and the last revision is cleared so that a
    // scan does not start from the old walk's position.
    std::memcpy(m_row, m_savedRow, m_savedLength);
    m_rowLength = m_savedLength;
    m_rowId = m_savedRowId;
    m_chainLsn = m_savedChainLsn;
    m_baseSet = 1;
    m_started = m_end = 0;
    m_scanning = 0;
    m_lastRevLsn = LSN{};
    m_lastRevOpcode = 0;
    m_lastRevXact = XactId{};
    m_rowDecoded = 0;
}

int CRowRev::ReadLiveRow(const ROWID& at, int* empty) {
    *empty = 1;
    BYTE pageBuffer[Page::kSize];
    BYTE* page = pageBuffer;  // a local file proxy reads into it
    const BYTE* row = nullptr;
    if (!ReadRestoredPage(m_proxy, m_objectId, at, &page, &row)) return 0;
    // Set before the row is looked at: even for an empty slot the page's LSN is where the search
    // for the row in the log begins. m_rowId is left to the caller.
    m_chainLsn = PageLsn(page);
    if (row == nullptr) return 1;
    // The length is bounded by the bytes left to the page's end, so a damaged row cannot be copied
    // from beyond the buffer.
    const uint32_t length = GetRowLength(row, static_cast<uint32_t>(page + Page::kSize - row));
    if (length == 0 && GetRowType(row) != Row::kForwardingStub) return 1;
    // A stub's size is fixed and does not come from GetRowLength. It is kept as the current row so
    // that SetBaseRaw can follow it.
    const uint32_t n = GetRowType(row) == Row::kForwardingStub ? Row::kStubSize : length;
    std::memcpy(m_row, row, n);
    m_rowLength = n;
    *empty = 0;
    return 1;
}

// The first primary or forwarded row of the page at `at` whose key is the
// sought one, the row at at.slot first.
int CRowRev::SearchPageForBase(const ROWID& at) {
    BYTE pageBuffer[Page::kSize];
    BYTE* page = pageBuffer;  // a local file proxy reads into it
    const BYTE* row = nullptr;
    if (!ReadRestoredPage(m_proxy, m_objectId, at, &page, &row)) return 0;
    const LSN pageLsn = PageLsn(page);
    // Read as a signed number: a count with its top bit set becomes negative, and the loop does
    // not run at all.
    const int16_t slots = static_cast<int16_t>(ByteIo::GetU16(page + Page::kSlotCountOffset));
    if (row == nullptr) SbxSetLastErrorMsg("Base row not found");
    // The pass with s == -1 tries the wanted slot first and the others follow: for slot 3 of 5 the
    // order is 3, 0, 1, 2, 4. Slots of a clustered page shift as rows come and go, so the row may
    // lie in another slot than the record names.
    for (int s = -1; s < slots; ++s) {
        const uint16_t slot = s < 0 ? at.slot : static_cast<uint16_t>(s);
        if (s >= 0 && slot == at.slot) continue;
        const BYTE* candidate = nullptr;
        GetRowFromPage(page, slot, &candidate);
        if (candidate == nullptr) continue;
        const uint8_t type = GetRowType(candidate);
        // Ghost rows and stubs are passed over; the base must be a row that is still there.
        if (type != Row::kPrimary && type != Row::kForwarded) continue;
        const uint32_t length = GetRowLength(candidate, static_cast<uint32_t>(page + Page::kSize - candidate));
        if (length == 0) continue;
        int match = 0;
        if (!RowMatchesKey(candidate, length, &match)) return 0;
        if (!match) continue;
        // The image, row id and chain LSN change only together and only on a match, so a search
        // without result leaves the walk's state alone.
        std::memcpy(m_row, candidate, length);
        m_rowLength = length;
        m_rowId = ROWID{at.page, at.file, slot};
        m_chainLsn = pageLsn;
        return 1;
    }
    return 0;
}

// Prepares the record's bytes for SetBaseRaw, whose element walk depends on how the record lies
// relative to a 4-byte boundary.
int CRowRev::SetBase(const LOGREC_HDR& record, int optimise, int lookInLog) {
    if (record.body == nullptr) return Fail("Base row not found");
    const uint8_t* raw = RawRecordOf(record);
    // The elements of a copy made elsewhere lie where the block had them.
    const uintptr_t inBlock = BlockAddressOf(record) & 3u;
    // The copy goes where its low address bits equal those in the log block. With inBlock 2 the
    // offset is 6, and 6 & 3 is 2 again because the buffer itself is aligned. The offset is at
    // most 7, which the 8 spare bytes in the length test cover.
    if ((reinterpret_cast<uintptr_t>(raw) & 3u) != inBlock) {
        uint8_t* copy = reinterpret_cast<uint8_t*>(m_statement.get()) + 4 + inBlock;
        if (record.length + 8u > kRowRevStatementBytes) return Fail("Base row not found");
        std::memcpy(copy, raw, record.length);
        raw = copy;
    }
    return SetBaseRaw(raw, record.length, record.lsn, optimise, lookInLog);
}

int CRowRev::SetBaseRaw(const uint8_t* raw, uint32_t rawLength, const LSN& lsn, int optimise, int lookInLog) {
    // Tries the places for a base from the cheapest to the dearest. For a clustered row these are
    // the record's page, the table through its index, then the log; for a heap row its slot, the
    // target of a stub there, the place it returned to, then the log. The first hit is kept by
    // SaveBase and ends the search.
    DiagPrint(3, "CRowRev::SetBase() called");
    if (m_desc == nullptr || m_vlog == nullptr) return Fail("Base row not found");
    m_baseChanged = 0;
    m_baseRevision = ROW_REVISION{};
    m_startRowId = m_stubRowId = ROWID{};
    m_lastRevLsn = LSN{};
    m_lastRevOpcode = 0;
    m_uniqueifier = 0;
    m_started = m_baseSet = m_end = 0;
    m_scanning = 0;
    m_rowLength = 0;
    if (rawLength < kMinDataRecord) return Fail("Base row not found");
    const uint8_t op = raw[kLogRecordOpcodeOffset];
    const ROWID recordRow = RecordRowId(raw);
    (void)lsn;
    if (m_clustered) {
        // Stays 1 unless CountQuery gives 0, so it does not tell whether a base is at hand; a base
        // that was found has returned already.
        int found = 1;
        int keyed = 0;
        const uint8_t* keyRow = nullptr;
        uint32_t keyRowLength = 0;
        int indexRow = 0;
        if (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS) {
            uint16_t n = 0;
            keyRow = GetRawRecordRow(raw, &n);
            keyRowLength = n;
            keyed = keyRow != nullptr && n != 0 && KeyFromRow(keyRow, n);
        } else if (op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS) {
            keyed = KeyFromModify(raw, rawLength);
            if (keyed) {
                // KeyFromModify keeps the decoded key only, while the index look-up needs the
                // key's index row bytes, so the elements are walked again to the third one.
                CRecordElements elements;
                elements.Init(raw, rawLength, RawRecord::kInsertCountOffset, reinterpret_cast<uintptr_t>(raw));
                const uint8_t* element = nullptr;
                uint16_t n = 0;
                for (int i = 0; i < 3; ++i) elements.Next(&element, &n);
                keyRow = element;
                keyRowLength = n;
                indexRow = 1;
            }
        }
        if (!keyed) {
            // found is still 1 and keyed 0 here, so the test below ends the call; without a key
            // the row cannot be told from others in the log.
            SbxSetLastErrorMsg("This log record is incomplete. It is probably part of an aborted transaction.");
        } else {
                if (optimise && SearchPageForBase(recordRow)) {
                SaveBase();
                return 1;
            }
            // Read-only first: the clustered index through the page reader.
            if (m_db != nullptr && CountQuery()) {
                // The ordinal counts rows of the same key from 1 and the uniqueifier from 0, so
                // uniqueifier 2 is the third row. With 0 the ordinal set before stays.
                if (m_uniqueifier != 0) m_ordinal = m_uniqueifier + 1;
                if (ClusteredLookup(keyRow, keyRowLength, indexRow, m_uniqueifier)) {
                    SaveBase();
                    return 1;
                }
            } else if (m_db != nullptr) {
                m_end = 1;
                found = 0;
            }
        }
        if (found || !optimise) {
            DiagPrint(5, "CRowRev::SetBase(), (bRowFound == TRUE) || (bOptimize == FALSE)\n");
            if (!lookInLog || !keyed) return Fail("Base row not found");
        } else if (!lookInLog) {
            DiagPrint(5, "CRowRev::SetBase(), bLookInLog == FALSE\n");
            return Fail("Base row not found");
        }
        m_rowId = recordRow;
        // The newest image on the row's chain: the walk starts at the page's
        // present LSN, so that the changes after the record (a later delete)
        // come first; only a page that cannot be read leaves the chain
        // before the record.
        if (!ChainFromPage(recordRow)) m_chainLsn = ReadLsn(raw + kPrevPageLsnOffset);
    } else {
        // The starting place is kept apart from m_rowId, which moves with the row;
        // FollowForwarding needs it to tell a stub deleted here from one deleted elsewhere.
        m_rowId = m_startRowId = recordRow;
        int empty = 1;
        if (!ReadLiveRow(m_rowId, &empty)) {
            DiagPrint(5, "CRowRev::SetBase(), GetRowFromDB() failed\n");
            return Fail("Base row not found");
        }
        // An empty slot: the row may have come back to the place of the
        // stub that once forwarded it.
        if (empty && !CheckForRowReturn(&empty)) {
            DiagPrint(5, "CRowRev::SetBase(),CheckForRowReturn() failed\n");
            return Fail("Base row not found");
        }
        if (!empty) {
            // One stub is followed, and a second stub at its target is refused by the type test
            // below. m_rowId moves to the target, since the row's log records name that place.
            if (GetRowType(m_row) == Row::kForwardingStub) {
                const ROWID target = StubTarget(m_row);
                m_rowId = target;
                if (!ReadLiveRow(target, &empty)) {
                    DiagPrint(5, "CRowRev::SetBase(), GetRowFromDB() failed looking for FSTUB\n");
                    return Fail("Base row not found");
                }
                if (empty) {
                    DiagPrint(5, "CRowRev::SetBase(), FSTUB row == NULL\n");
                    return Fail("Base row not found");
                }
            }
            const uint8_t type = GetRowType(m_row);
            if (type != Row::kPrimary && type != Row::kForwarded) {
                DiagPrint(5, "CRowRev::SetBase(), not primary or forwarded record\n");
                return Fail("Base row not found");
            }
            if (m_rowLength == 0) {
                DiagPrint(5, "CRowRev::SetBase(), rowlen == 0\n");
                m_end = 1;
                return Fail("Row length = 0");
            }
            SaveBase();
            return 1;
        }
        if (!lookInLog) {
            DiagPrint(5, "CRowRev::SetBase(),bLookInLog == FALSE 2\n");
            return Fail("Base row not found");
        }
        m_rowId = recordRow;
    }
    // From the log: the newest whole image of the row on its chain.
    ROW_REVISION rev{};
    const uint8_t* found = nullptr;
    int end = 0;
    m_chainBroken = 0;
    m_brokenAt = LSN{};
    // With baseSearch set the walks go after the row to its present place before they give out a
    // change, since the newest image is wanted.
    const int walked = m_clustered ? GetNextClustRev(&rev, &found, &end, 1) : GetNextHeapRev(&rev, &found, &end, 1);
    if (!walked) {
        DiagPrint(5, "CRowRev::SetBase(),GetBaseFromLog() failed\n");
        return Fail("Base row not found");
    }
    // Only these two opcodes hold a whole row. A modify record holds a difference and cannot start
    // a history.
    if (!end && found != nullptr &&
        (found[kLogRecordOpcodeOffset] == LOP_INSERT_ROWS || found[kLogRecordOpcodeOffset] == LOP_DELETE_ROWS)) {
        if (!ApplyRevision(found, RecordLength(found))) return Fail("Base row not found");
        m_baseRevision = rev;
        m_baseRevision.opcode = found[kLogRecordOpcodeOffset];
        SaveBase();
        return 1;
    }
    // m_brokenAt is set only where a record's previous LSN does not lead back. A chain that
    // pointed at no record leaves it null, and then there is no place to scan from.
    if (end && m_chainBroken && !IsNullLsn(m_brokenAt)) {
        // The chain broke before it reached an image of the row: the log is
        // searched backward, from the record where it broke on, for the
        // delete that took the row away.
        int searched = 0;
        if (!SearchLogForBase(&searched)) {
            DiagPrint(5, "CRowRev::SetBase(), SearchLogForBase() failed\n");
            return Fail("Base row not found");
        }
        if (searched) return 1;
    }
    DiagPrint(5, "CRowRev::SetBase(), bRowFound == FALSE\n");
    return Fail("Base row not found");
}

int CRowRev::SearchLogForBase(int* found) {
    *found = 0;
    ++m_sequentialScans;
    const char* server = m_db != nullptr ? m_db->GetServerName() : "";
    SbxLog(9, kSequentialScanWarning, server, m_databaseName, m_brokenAt.vlfNum, m_brokenAt.blockNum,
           m_brokenAt.slotNum);
    // A last opcode of INSERT_ROWS would make ScanBackward stop at the next change of another
    // transaction, so the last revision is cleared first.
    m_lastRevLsn = LSN{};
    m_lastRevOpcode = 0;
    if (!m_vlog->SetPosition(m_brokenAt)) return 0;
    ROW_REVISION rev{};
    const uint8_t* raw = nullptr;
    int end = 0;
    if (!ScanBackward(&rev, &raw, &end)) return 0;
    // The scan gives the newest committed change it meets. If that is no delete there is no base
    // here, which is reported as success with *found 0, and the scan mode it may have left on is
    // switched off.
    if (end || raw == nullptr || raw[kLogRecordOpcodeOffset] != LOP_DELETE_ROWS) {
        m_scanning = 0;
        return 1;
    }
    if (!ApplyRevision(raw, RecordLength(raw))) return 0;
    m_baseRevision = rev;
    m_baseRevision.opcode = LOP_DELETE_ROWS;
    // A scan that goes on goes on from the delete.
    m_lastRevLsn = rev.readLsn;
    m_lastRevOpcode = LOP_DELETE_ROWS;
    m_lastRevXact = rev.xactId;
    SaveBase();
    *found = 1;
    return 1;
}

// The heap row's history from its empty slot back to the DELETE_ROWS that
// took a forwarded row away. When that delete went with the stub's delete
// at another place (the base-changed flag), the row there is read: empty
// 0 with it as the current row. Otherwise the chain and the row id are
// put back and empty stays 1.
int CRowRev::CheckForRowReturn(int* empty) {
    *empty = 1;
    // The walk below moves both values, so they are kept for the case that the row did not come
    // back.
    const LSN chain = m_chainLsn;
    const ROWID at = m_rowId;
    int deleted = 0;
    for (;;) {
        ROW_REVISION rev{};
        const uint8_t* raw = nullptr;
        int end = 0;
        if (!GetNextHeapRev(&rev, &raw, &end, 0)) return 0;
        if (end || raw == nullptr) break;
        // Other changes are walked over; only a delete can have left the slot empty.
        if (raw[kLogRecordOpcodeOffset] != LOP_DELETE_ROWS) continue;
        uint16_t n = 0;
        const uint8_t* row = GetRawRecordRow(raw, &n);
        if (row != nullptr && n != 0 && GetRowType(row) == Row::kForwarded) {
            deleted = 1;
            break;
        }
    }
    // This walk was only a probe, so an end or a break met on the way must not end the real one.
    m_end = 0;
    m_chainBroken = 0;
    if (deleted && m_baseChanged) {
        m_baseChanged = 0;
        const ROWID stub = m_stubRowId;
        // Also sets m_chainLsn to the LSN of the stub's page, so the history goes on from the
        // row's new place.
        if (!ReadLiveRow(stub, empty)) return 0;
        if (!*empty) {
            m_rowId = stub;
            return 1;
        }
    }
    m_chainLsn = chain;
    m_rowId = at;
    return 1;
}

// ---- Walks ----------------------------------------------------------------------------

// The record at the chain LSN, the chain moved on to its previous page LSN.
// A previous page LSN that is not below the record's own ends the chain
// (a damaged page chain would otherwise be followed for ever).
int CRowRev::StepChain(const uint8_t** raw, LSN* at, int* end) {
    *raw = nullptr;
    *end = 0;
    // m_chainLsn names the record to be read next. An end is a success with *end set and *raw
    // null; 0 is kept for failures of the log reader.
    if (IsNullLsn(m_chainLsn) || BelowLsnLimit(m_chainLsn)) {
        *end = 1;
        return 1;
    }
    int before = 0;
    // A position reported as lying before ends the chain without marking it broken, so no
    // sequential scan follows.
    if (!m_vlog->SetPositionChecked(m_chainLsn, &before)) return 0;
    if (before) {
        *end = 1;
        return 1;
    }
    const uint8_t* record = nullptr;
    LSN lsn{};
    if (!m_vlog->GetNextRecord(&record, &lsn)) return 0;
    if (record == nullptr || CompareLsn(lsn, m_chainLsn) != 0) {
        // No record where the chain points.
        m_chainBroken = 1;
        *end = 1;
        return 1;
    }
    LSN previous = ReadLsn(record + kPrevPageLsnOffset);
    // A heap record's previous page LSN is taken in the VLF of the record
    // itself when it names a later one.
    if (!m_clustered && previous.vlfNum > lsn.vlfNum) previous.vlfNum = lsn.vlfNum;
    if (!IsNullLsn(previous) && CompareLsn(previous, lsn) >= 0) {
        m_chainBroken = 1;
        // The record itself is not handed out. Its LSN is kept instead, and the scan that takes
        // over starts with this record included, so its change is not lost.
        m_brokenAt = lsn;
        m_chainLsn = LSN{};
        *end = 1;
        return 1;
    }
    m_chainLsn = previous;
    *raw = record;
    *at = lsn;
    return 1;
}

// The revision's transaction end; end is set where the walk stops there:
// the end lies beyond the log, or the time limit is passed.
int CRowRev::RevisionEnd(const LSN& lsn, const uint8_t* raw, ROW_REVISION* rev, int* end) {
    int found = 0, beyond = 0;
    if (!FindTransEnd(lsn, raw, rev, &found, &beyond)) return 0;
    // A transaction with no end in the log ends just this walk. The time limit also sets m_end,
    // which keeps TakeRevision from starting a scan and ends all later calls.
    if (beyond) {
        *end = 1;
    } else if (PastTimeLimit(rev->endTime)) {
        m_end = 1;
        *end = 1;
    }
    return 1;
}

// The record at lsn read again (the reads of a search moved the log on).
int CRowRev::RecordAt(const LSN& lsn, const uint8_t** raw) {
    *raw = nullptr;
    // The pointer it gives holds until the log reader is moved again, so it is fetched last, just
    // before the record is used.
    if (!m_vlog->SetPosition(lsn)) return 0;
    LSN at{};
    return m_vlog->GetNextRecord(raw, &at) && *raw != nullptr;
}

// The chain goes on from the LSN of the page at `at`; 0 when the page
// cannot be read (the chain stays).
int CRowRev::ChainFromPage(const ROWID& at) {
    BYTE pageBuffer[Page::kSize];
    BYTE* page = pageBuffer;  // a local file proxy reads into it
    const BYTE* row = nullptr;
    if (!ReadRestoredPage(m_proxy, m_objectId, at, &page, &row)) return 0;
    // Moves the chain alone; the caller sets m_rowId, and the two must name the same page for the
    // walk to find the row.
    m_chainLsn = PageLsn(page);
    return 1;
}

// StepChain with the walk's diagnostic line (a format of the chain LSN).
int CRowRev::LoggedStep(int level, const char* line, const uint8_t** raw, LSN* at, int* end) {
    // Printed before the step, because StepChain replaces m_chainLsn.
    DiagPrint(level, line, m_chainLsn.vlfNum, m_chainLsn.blockNum, m_chainLsn.slotNum);
    return StepChain(raw, at, end);
}

// A walk that followed kMaxChainSteps records gives the chain up as damaged.
int CRowRev::GiveUpChain(int* end) {
    // Marked as broken, not as ended, so TakeRevision can go on with the sequential scan.
    m_chainBroken = 1;
    m_chainLsn = LSN{};
    *end = 1;
    return 1;
}

// Finds how the record's transaction ended by a search from the record on, and fills in its end
// time and its begin and end LSNs. This moves the log position: the caller's raw pointer must be
// fetched again through RecordAt.
int CRowRev::FindTransEnd(const LSN& at, const uint8_t* raw, ROW_REVISION* out, int* found, int* beyond) {
    *found = 0;
    *beyond = 0;
    SEARCH_REQUEST request;
    request.key = RecordXact(raw);
    if (!m_vlog->SetPosition(at)) return 0;
    CSearch search;
    search.SetVlog(m_vlog);
    int eof = 0;
    if (!search.FindTransEnd(request, &eof)) return 0;
    if (eof || request.endKind == 0) {
        *beyond = 1;
        return 1;
    }
    // For now the opcode holds the kind of end. The callers compare it with LOP_COMMIT_XACT and
    // then put the record's own opcode in its place.
    out->opcode = request.endKind;
    out->endTime = request.endTime;
    out->endLsn = request.endLsn;
    out->startLsn = request.beginLsn;
    *found = 1;
    return 1;
}

// Within the revision's transaction, the row's record on another page:
// the row moved there.
int CRowRev::CheckClustRowMove(uint8_t opcode, const ROW_REVISION& rev, int* moved) {
    *moved = 0;
    // An update that moves a row is logged as a delete at one place and an insert at another, so
    // only these opcodes can be half of a move.
    if (opcode != LOP_INSERT_ROWS && opcode != LOP_DELETE_ROWS && opcode != kOpDeleteSplit) return 1;
    // Reads forward from the transaction's begin, since the other half may lie before or after the
    // revision. Without a begin LSN the row counts as not moved.
    if (IsNullLsn(rev.startLsn) || !m_vlog->SetPosition(rev.startLsn)) return 1;
    for (uint32_t steps = 0; steps < kMaxChainSteps; ++steps) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!m_vlog->GetNextRecord(&raw, &lsn)) return 0;
        if (raw == nullptr) return 1;
        DiagPrint(3, "CRowRev::CheckClustRowMove() loop, %x:%x:%x", lsn.vlfNum, lsn.blockNum, lsn.slotNum);
        if (!SameXact(RecordXact(raw), rev.xactId)) continue;
        const uint8_t op = raw[kLogRecordOpcodeOffset];
        if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) return 1;
        if (RecordLength(raw) < kMinDataRecord || ByteIo::GetU32(raw + kRowObjectIdOffset) != m_objectId) continue;
        // m_stopLsn is the revision handed out last. Records from there on belong to steps already
        // taken, and following them would turn the walk back toward newer changes.
        if (!IsNullLsn(m_stopLsn) && CompareLsn(lsn, m_stopLsn) >= 0) continue;
        const ROWID id = RecordRowId(raw);
        if (id.page == m_rowId.page && id.file == m_rowId.file) continue;
        if (!CarriesTableRows(raw[kLogRecordContextOffset]) || !IsRowChange(op)) continue;
        int match = 0;
        if (!RawRecordMatchesKey(raw, RecordLength(raw), &match)) return 0;
        if (!match) continue;
        m_rowId = id;
        // The chain is put on the other record itself, not on the one before it, so the next step
        // reads that half of the move as a revision of its own.
        m_chainLsn = lsn;
        *moved = 1;
        return 1;
    }
    return 1;
}

// An INSERT_ROWS that a page split wrote: the transaction's DELETE_SPLIT
// names the page the row came from.
int CRowRev::CheckPageSplit(const ROW_REVISION& rev, int* split) {
    *split = 0;
    if (IsNullLsn(rev.startLsn) || !m_vlog->SetPosition(rev.startLsn)) return 1;
    for (uint32_t steps = 0; steps < kMaxChainSteps; ++steps) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!m_vlog->GetNextRecord(&raw, &lsn)) return 0;
        if (raw == nullptr) return 1;
        DiagPrint(3, "CRowRev::CheckPageSplit() loop,%x:%x:%x", lsn.vlfNum, lsn.blockNum, lsn.slotNum);
        if (!SameXact(RecordXact(raw), rev.xactId)) continue;
        const uint8_t op = raw[kLogRecordOpcodeOffset];
        if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) return 1;
        if (op != kOpDeleteSplit || RecordLength(raw) < kMinDataRecord) continue;
        if (ByteIo::GetU32(raw + kRowObjectIdOffset) != m_objectId) continue;
        // Only the split that moved the row: records before the revision.
        if (CompareLsn(lsn, rev.readLsn) <= 0) continue;
        m_rowId = RecordRowId(raw);
        // The split record is no change of the row, so the walk goes on with the change before it
        // on the old page.
        m_chainLsn = ReadLsn(raw + kPrevPageLsnOffset);
        *split = 1;
        return 1;
    }
    return 1;
}

int CRowRev::GetNextClustRev(ROW_REVISION* out, const uint8_t** rawOut, int* end, int baseSearch) {
    *rawOut = nullptr;
    for (uint32_t steps = 0; steps < kMaxChainSteps; ++steps) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!LoggedStep(3, "CRowRev::GetNextClustRev() loop. Checking %x.%x.%x", &raw, &lsn, end) || *end)
            return *end ? 1 : 0;
        const uint32_t size = RecordLength(raw);
        const uint8_t op = raw[kLogRecordOpcodeOffset];
        // The chain has led to a record that is no data change, which counts as its end and not as
        // a break.
        if (size < kMinDataRecord || op >= LOP_BEGIN_XACT) {
            *end = 1;
            return 1;
        }
        if (ByteIo::GetU32(raw + kRowObjectIdOffset) != m_objectId) continue;
        const ROWID id = RecordRowId(raw);
        ROW_REVISION rev = RevisionOf(raw, lsn);
        // A split may have taken the row to another page. Only a base search follows it there,
        // starting from that page's present LSN to get the newest changes; a walk back in time is
        // already on the page the row was on.
        if (op == kOpDeleteSplit) {
            if (!baseSearch) continue;
            const LSN chain = m_chainLsn;
            int found = 0, beyond = 0;
            if (!FindTransEnd(lsn, raw, &rev, &found, &beyond)) return 0;
            if (beyond) {
                *end = 1;
                return 1;
            }
            if (rev.opcode == LOP_COMMIT_XACT) {
                int moved = 0;
                if (!CheckClustRowMove(op, rev, &moved)) return 0;
                if (moved) {
                    ChainFromPage(m_rowId);
                    continue;
                }
            }
            m_chainLsn = chain;
            continue;
        }
        if (!IsRowChange(op) || !CarriesTableRows(rev.context)) continue;
        // Only the page is compared, not the slot, since slots shift on a clustered page; the key
        // decides which row it is.
        if (id.page != m_rowId.page || id.file != m_rowId.file) continue;
        int match = 0;
        if (!RawRecordMatchesKey(raw, size, &match)) return 0;
        if (!match) continue;
        // Noted even for a change that is then passed over, so that a scan taking over from a
        // broken chain starts below this record.
        m_lastRevLsn = lsn;
        const LSN chain = m_chainLsn;
        if (!RevisionEnd(lsn, raw, &rev, end)) return 0;
        if (*end) return 1;
        // A change that was rolled back and the records that undid it belong to the same
        // transaction, so leaving out all of them keeps the row image right.
        if (rev.opcode != LOP_COMMIT_XACT) {
            m_chainLsn = chain;
            continue;
        }
        int moved = 0, split = 0;
        if (!CheckClustRowMove(op, rev, &moved)) return 0;
        if (!moved && op == LOP_INSERT_ROWS && !CheckPageSplit(rev, &split)) return 0;
        // A move or a split has already set the chain to the row's other place; otherwise it goes
        // on where this record left it.
        if (!moved && !split) m_chainLsn = chain;
        if (baseSearch && moved) {
            ChainFromPage(m_rowId);
        }
        // An insert written by a split only carried the row over without changing it, so it is no
        // revision and the walk goes on from the old page.
        if (split) continue;
        const uint8_t* again = nullptr;
        if (!RecordAt(lsn, &again)) return 0;
        rev.opcode = op;
        *out = rev;
        *rawOut = again;
        // The mark for CheckClustRowMove: from here on it looks only at records older than this
        // one.
        m_stopLsn = lsn;
        return 1;
    }
    return GiveUpChain(end);
}

// A heap row's INSERT_ROWS or DELETE_ROWS that moved it behind a stub.
int CRowRev::FollowForwarding(const uint8_t* raw, uint32_t /*rawLength*/, const ROW_REVISION& rev, int* moved) {
    *moved = 0;
    // Forwarding is logged as a pair in one transaction, the stub at the old place and the full
    // row at the new one. Given one half, this finds the other, so the pair counts as one
    // revision. An ordinary row leaves *moved 0 at once.
    const uint8_t op = raw[kLogRecordOpcodeOffset];
    if (op != LOP_INSERT_ROWS && op != LOP_DELETE_ROWS) return 1;
    uint16_t length = 0;
    const uint8_t* row = GetRawRecordRow(raw, &length);
    if (row == nullptr) return 1;
    const uint8_t type = GetRowType(row);
    if (type != Row::kForwardingStub && type != Row::kForwarded) return 1;
    const ROWID current = m_rowId;
    const ROWID target = type == Row::kForwardingStub && length >= Row::kStubSize ? StubTarget(row) : ROWID{};
    if (!m_vlog->SetPosition(rev.startLsn)) return 0;
    for (uint32_t steps = 0; steps < kMaxChainSteps; ++steps) {
        const uint8_t* r = nullptr;
        LSN lsn{};
        if (!m_vlog->GetNextRecord(&r, &lsn)) return 0;
        const uint8_t rop = r != nullptr ? r[kLogRecordOpcodeOffset] : 0;
        // The transaction or the log ended without the other half. That is an error, because the
        // row's place is no longer known.
        if (r == nullptr || ((rop == LOP_COMMIT_XACT || rop == LOP_ABORT_XACT) && SameXact(RecordXact(r), rev.xactId)))
            return Fail(type == Row::kForwardingStub ? "Target of forwarding stub not found"
                                                     : "Forwarding stub not found");
        if (!SameXact(RecordXact(r), rev.xactId) || RecordLength(r) < kMinDataRecord) continue;
        if (ByteIo::GetU32(r + kRowObjectIdOffset) != m_objectId) continue;
        // From the stub to the row: the partner has the same opcode at the stub's target. The
        // chain is put on that record itself, so the next step hands out the full image.
        if (type == Row::kForwardingStub) {
            if (rop == op && SameRowId(RecordRowId(r), target)) {
                m_rowId = target;
                m_chainLsn = lsn;
                *moved = 1;
                return 1;
            }
            continue;
        }
        if (rop != LOP_INSERT_ROWS && rop != LOP_DELETE_ROWS) continue;
        uint16_t n = 0;
        const uint8_t* stub = GetRawRecordRow(r, &n);
        if (stub == nullptr || GetRowType(stub) != Row::kForwardingStub || n < Row::kStubSize) continue;
        if (!SameRowId(StubTarget(stub), current)) continue;
        // From the row to the stub: the row was forwarded in this transaction, so its older
        // history lies at the stub's place, from the change before the stub on.
        if (rop == LOP_INSERT_ROWS) {
            m_rowId = RecordRowId(r);
            m_chainLsn = ReadLsn(r + kPrevPageLsnOffset);
            *moved = 1;
        } else if (!SameRowId(RecordRowId(r), m_startRowId)) {
            // Row and stub were deleted together, and the stub lay at another place than the
            // walk's start. The walk is not moved; the place is only noted for CheckForRowReturn.
            m_baseChanged = 1;
            m_stubRowId = RecordRowId(r);
        }
        return 1;
    }
    return 1;
}

int CRowRev::GetNextHeapRev(ROW_REVISION* out, const uint8_t** rawOut, int* end, int baseSearch) {
    *rawOut = nullptr;
    for (uint32_t steps = 0; steps < kMaxChainSteps; ++steps) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!LoggedStep(5, "CRowRev::GetNextHeapRev() loop. Checking %x.%x.%x", &raw, &lsn, end) || *end)
            return *end ? 1 : 0;
        if (RecordLength(raw) < kMinDataRecord) continue;
        const uint8_t op = raw[kLogRecordOpcodeOffset];
        // A heap row keeps its slot while it stays on its page, so the full row id identifies it
        // and no key is needed.
        if (!IsRowChange(op) || !SameRowId(RecordRowId(raw), m_rowId) ||
            ByteIo::GetU32(raw + kRowObjectIdOffset) != m_objectId)
            continue;
        ROW_REVISION rev = RevisionOf(raw, lsn);
        const LSN chain = m_chainLsn;
        if (!RevisionEnd(lsn, raw, &rev, end)) return 0;
        if (*end) return 1;
        m_chainLsn = chain;
        if (rev.opcode != LOP_COMMIT_XACT) continue;
        const uint8_t* again = nullptr;
        if (!RecordAt(lsn, &again)) return 0;
        uint16_t n = 0;
        const uint8_t* row = (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS) ? GetRawRecordRow(again, &n) : nullptr;
        // In a base search a stub says that the row lives at its target now. The walk changes over
        // to that page's present LSN to get the newest image there.
        if (baseSearch && row != nullptr && GetRowType(row) == Row::kForwardingStub && n >= Row::kStubSize) {
            const ROWID target = StubTarget(row);
            if (!ChainFromPage(target)) return 0;
            m_rowId = target;
            continue;
        }
        rev.opcode = op;
        int moved = 0;
        if (!FollowForwarding(again, RecordLength(again), rev, &moved)) return 0;
        // The other half of the pair gives the revision, or the history before it, so this half is
        // not handed out.
        if (moved) continue;
        if (!RecordAt(lsn, &again)) return 0;
        *out = rev;
        *rawOut = again;
        return 1;
    }
    return GiveUpChain(end);
}

// Reads the record at lsn backward once and drops it, so the next GetPrevRecord gives the one
// before. With records 1, 2 and 3, PositionBefore(3) makes the next read give 2.
int CRowRev::PositionBefore(const LSN& lsn) {
    if (!m_vlog->SetPosition(lsn)) return 0;
    const uint8_t* raw = nullptr;
    LSN at{};
    return m_vlog->GetPrevRecord(&raw, &at);
}

// The sequential scan that takes over from a broken chain: backward from
// the last revision for the row's next record.
int CRowRev::ScanBackward(ROW_REVISION* out, const uint8_t** rawOut, int* end) {
    *rawOut = nullptr;
    *end = 0;
    // Reads the log record by record without a step limit; it ends at the log's beginning, at the
    // LSN or time limit, or with a change of the row.
    for (;;) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!m_vlog->GetPrevRecord(&raw, &lsn)) return 0;
        if (raw == nullptr || BelowLsnLimit(lsn)) {
            *end = 1;
            return 1;
        }
        if (RecordLength(raw) < kMinDataRecord) continue;
        const uint8_t op = raw[kLogRecordOpcodeOffset];
        // Records of the insert's own transaction do not stop the scan, because the insert may be
        // one half of an update or a move whose delete comes earlier.
        if (m_clustered && m_lastRevOpcode == LOP_INSERT_ROWS && !SameXact(RecordXact(raw), m_lastRevXact) &&
            op < LOP_BEGIN_XACT && IsRowChange(op) && ByteIo::GetU32(raw + kRowObjectIdOffset) == m_objectId) {
            // The row did not exist before its insert.
            *end = 1;
            return 1;
        }
        if (!IsRowChange(op) || !CarriesTableRows(raw[kLogRecordContextOffset]) ||
            ByteIo::GetU32(raw + kRowObjectIdOffset) != m_objectId)
            continue;
        if (m_clustered) {
            int match = 0;
            if (!RawRecordMatchesKey(raw, RecordLength(raw), &match)) return 0;
            if (!match) continue;
        } else {
            uint16_t n = 0;
            const uint8_t* row = (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS) ? GetRawRecordRow(raw, &n) : nullptr;
            // A stub that points at the row shows where it lay before it was forwarded, so the
            // scan looks for that row id from here on.
            if (row != nullptr && GetRowType(row) == Row::kForwardingStub && n >= Row::kStubSize &&
                SameRowId(StubTarget(row), m_rowId)) {
                m_rowId = RecordRowId(raw);
                continue;
            }
            if (!SameRowId(RecordRowId(raw), m_rowId)) continue;
        }
        // Everything needed from the record is copied out here, because FindTransEnd moves the log
        // away from it.
        ROW_REVISION rev = RevisionOf(raw, lsn);
        const ROWID id = RecordRowId(raw);
        const LSN previous = ReadLsn(raw + kPrevPageLsnOffset);
        int found = 0, beyond = 0;
        if (!FindTransEnd(lsn, raw, &rev, &found, &beyond)) return 0;
        if (!beyond && PastTimeLimit(rev.endTime)) {
            *end = 1;
            return 1;
        }
        const uint8_t* again = nullptr;
        if (!RecordAt(lsn, &again)) return 0;
        // A transaction without an end in the log is passed over here, while the chain walks stop
        // at one.
        if (beyond || rev.opcode != LOP_COMMIT_XACT) {
            // RecordAt has just read this record forward. Without setting the position back, the
            // next GetPrevRecord would give the same record again and the loop would not advance.
            if (!PositionBefore(lsn)) return 0;
            continue;
        }
        rev.opcode = op;
        m_rowId = id;
        // A previous page LSN that does not lead back keeps the scan on.
        m_scanning = !IsNullLsn(previous) && CompareLsn(previous, lsn) >= 0;
        // With a good previous LSN the next revision comes along the chain again, which reads far
        // less than the scan. A null one also ends the scan, and StepChain then reports the end of
        // the history.
        m_chainLsn = m_scanning ? LSN{} : previous;
        *out = rev;
        *rawOut = again;
        return 1;
    }
}

// ---- Revisions ------------------------------------------------------------------------

int CRowRev::ApplyRevision(const uint8_t* raw, uint32_t rawLength) {
    // m_row must hold the image that stood after this change when a modify comes in, so revisions
    // are applied strictly from new to old. Insert and delete records replace the image whole.
    const uint8_t op = raw[kLogRecordOpcodeOffset];
    if (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS) {
        RowImages rows(raw);
        const uint8_t* row = nullptr;
        uint16_t length = 0;
        const uint8_t* chosen = nullptr;
        uint16_t chosenLength = 0;
        while (rows.Next(&row, &length)) {
            // The first image is the fallback when none matches the key. A heap record is settled
            // with it at once, and a clustered one goes on looking for the row of the sought key.
            if (chosen == nullptr) {
                chosen = row;
                chosenLength = length;
            }
            if (!m_clustered) break;
            int match = 0;
            if (IsDataRowType(GetRowType(row)) && RowMatchesKey(row, length, &match) && match) {
                chosen = row;
                chosenLength = length;
                break;
            }
        }
        if (chosen == nullptr || chosenLength > kMaxRowImage) return Fail("Base row not found");
        std::memcpy(m_row, chosen, chosenLength);
        m_rowLength = chosenLength;
        return 1;
    }
    if (op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS) {
        CReconstruct undo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        uint16_t length = static_cast<uint16_t>(m_rowLength);
        // Undoes the change in place in m_row; the length goes in as that of the newer image and
        // comes out as that of the older one.
        if (!undo.ReconstructRaw(raw, rawLength, m_row, kMaxRowImage, &length)) return 0;
        m_rowLength = length;
        return 1;
    }
    return Fail("opcode not supported");
}

// The next revision along the chain, or through the sequential scan when
// the chain broke before its end.
int CRowRev::TakeRevision(ROW_REVISION* out, int* end, const uint8_t** rawOut) {
    *rawOut = nullptr;
    *end = 0;
    ROW_REVISION rev{};
    const uint8_t* raw = nullptr;
    if (m_scanning) {
        // The chain broke before: the scan goes on from the last revision.
        if (!PositionBefore(m_lastRevLsn)) return 0;
        if (!ScanBackward(&rev, &raw, end)) return 0;
    } else {
        m_chainBroken = 0;
        const int ok = m_clustered ? GetNextClustRev(&rev, &raw, end, 0) : GetNextHeapRev(&rev, &raw, end, 0);
        if (!ok) return 0;
        // The scan starts only for a chain that broke. A regular end, or the time limit with its
        // m_end, is final.
        if (*end && m_chainBroken && !m_end) {
            ++m_sequentialScans;
            const LSN at = IsNullLsn(m_lastRevLsn) ? m_brokenAt : m_lastRevLsn;
            const char* server = m_db != nullptr ? m_db->GetServerName() : "";
            SbxLog(9, kSequentialScanWarning, server, m_databaseName, at.vlfNum, at.blockNum, at.slotNum);
            // From the last revision on; without one, from the record where
            // the chain broke, itself included.
            if (!(IsNullLsn(m_lastRevLsn) ? m_vlog->SetPosition(m_brokenAt) : PositionBefore(m_lastRevLsn))) return 0;
            if (!ScanBackward(&rev, &raw, end)) return 0;
        }
    }
    if (*end) return 1;
    *out = rev;
    *rawOut = raw;
    return 1;
}

int CRowRev::FirstRevision(ROW_REVISION* out, int* end) {
    *end = 0;
    // Without SetBase the row is looked for in the live table by the key from SetKey, which needs
    // a connection.
    if (!m_baseSet) {
        if (m_db == nullptr) return Fail("A Server connection is needed for this function");
        if (!CountQuery()) {
            m_end = 1;
            return 0;
        }
        // Read-only first: the table's pages through the page reader. The
        // pseudo delete, which deletes and restores the live row, only
        // where its setting allows it.
        int found = 0;
        // A heap has no key to look up in the pages and goes straight to the probe.
        if (!m_clustered || !KeyedRowFromPages(&found) || !found) {
            int notFound = 0;
            if (!PseudoDeleteProbe(&notFound)) return 0;
            // A row that is not in the table gives an empty history, not an error.
            if (notFound) {
                m_end = *end = 1;
                return 1;
            }
        }
        SaveBase();
        // The key given may have been a part only; the row found supplies all key columns and the
        // uniqueifier, which the matching of log records relies on.
        if (m_clustered && !KeyFromRow(m_row, m_rowLength)) return 0;
    }
    m_started = 1;
    *out = m_baseRevision;
    return 1;
}

int CRowRev::GetNextRevision(ROW_REVISION* out, int* end) {
    *out = ROW_REVISION{};
    *end = 0;
    if (m_end) {
        *end = 1;
        return 1;
    }
    // The image changes below and m_rowDecoder is used for matching, so GetNextRevData must decode
    // the row anew.
    m_rowDecoded = 0;
    m_dataCursor = 0;
    // The first call gives the base unchanged, with a zeroed description when it came from the
    // live page; each later call goes one committed change back.
    if (!m_started) return FirstRevision(out, end);
    if (g_StatusCallback.CheckCancelled()) return Fail("Operation was cancelled.");
    const uint8_t* raw = nullptr;
    ROW_REVISION rev{};
    if (!TakeRevision(&rev, end, &raw)) return 0;
    if (*end) {
        m_end = 1;
        return 1;
    }
    // Noted before the change is applied, because the next scan positions itself by these fields.
    m_lastRevLsn = rev.readLsn;
    m_lastRevOpcode = rev.opcode;
    m_lastRevXact = rev.xactId;
    if (!ApplyRevision(raw, RecordLength(raw))) return 0;
    m_vlog->ReportReadProgress(raw, rev.readLsn);
    *out = rev;
    return 1;
}

int CRowRev::GetNextRow(ROW_REVISION* out, uint8_t* row, uint32_t capacity, uint32_t* length, int* end) {
    *length = 0;
    *end = 0;
    *out = ROW_REVISION{};
    // Unlike GetNextRevision it does not look for a base itself, so SetBase must have succeeded
    // before.
    if (!m_baseSet) return Fail("Base row not found");
    if (m_end) {
        *end = 1;
        return 1;
    }
    if (!m_started) {
        m_started = 1;
        *out = m_baseRevision;
    } else {
        const uint8_t* raw = nullptr;
        ROW_REVISION rev{};
        if (!TakeRevision(&rev, end, &raw)) return 0;
        if (*end) {
            m_end = 1;
            return 1;
        }
        m_lastRevLsn = rev.readLsn;
        m_lastRevOpcode = rev.opcode;
        m_lastRevXact = rev.xactId;
        if (!ApplyRevision(raw, RecordLength(raw))) return 0;
        *out = rev;
    }
    // By now the walk has moved on to this image, so the buffer must be large enough from the
    // first call; the next call gives the next older one.
    if (m_rowLength > capacity) return Fail("The row does not fit the caller's buffer");
    std::memcpy(row, m_row, m_rowLength);
    *length = m_rowLength;
    return 1;
}

int CRowRev::GetNextRevData(const char16_t** name, const char** value, int* end) {
    *name = nullptr;
    *value = nullptr;
    *end = 0;
    // Gives the columns of the current image one a call, in the table's order; before the first
    // revision, or with an empty row, it reports the end at once.
    if (!m_started || m_rowLength == 0) {
        *end = 1;
        return 1;
    }
    if (!m_rowDecoded) {
        if (!m_rowDecoder->Reinitialize(m_desc) || !m_rowDecoder->SetRow(m_row, m_rowLength)) return 0;
        m_rowDecoded = 1;
        m_dataCursor = 0;
    }
    if (m_dataCursor >= m_desc->GetColCnt()) {
        *end = 1;
        return 1;
    }
    uint8_t type = 0;
    int isNull = 0, rowEnd = 0;
    const int32_t index = static_cast<int32_t>(m_dataCursor++);
    const CColumn& c = m_desc->GetColumn(static_cast<uint32_t>(index));
    // The row holds no value for these types, only a reference to data stored elsewhere, so their
    // text stays empty.
    if (c.xtype == XType::kText || c.xtype == XType::kNText || c.xtype == XType::kImage) {
        *name = c.name;
        *value = "";
        return 1;
    }
    return m_rowDecoder->GetColumnValue(name, value, &type, &rowEnd, index, 0, 0, &isNull);
}

int CRowRev::GetNextTransRevision(const uint8_t** record, LSN* lsn, ROW_REVISION* out) {
    *record = nullptr;
    *lsn = LSN{};
    *out = ROW_REVISION{};
    if (g_StatusCallback.CheckCancelled()) return Fail("Operation was cancelled.");
    if (!m_started) {
        // Hands out the records themselves and leaves m_row at the base image. The base is only
        // made sure of: the first call goes straight on to the newest record. The end shows as
        // success with a null record.
        int end = 0;
        if (!FirstRevision(out, &end)) return 0;
        if (end) return 1;
        if (m_transMode && !m_vlog->PositionAtEnd()) return 0;
    }
    if (m_end) return 1;
    ROW_REVISION rev{};
    const uint8_t* raw = nullptr;
    int end = 0;
    // In this mode the whole log is scanned backward instead of the chain. On the first call there
    // is no last revision, and the scan starts from the log's end set above.
    if (m_transMode) {
        // On from the revision handed out last.
        if (!IsNullLsn(m_lastRevLsn) && !PositionBefore(m_lastRevLsn)) return 0;
        if (!ScanBackward(&rev, &raw, &end)) return 0;
    } else if (!TakeRevision(&rev, &end, &raw)) {
        return 0;
    }
    if (end) {
        m_end = 1;
        return 1;
    }
    m_lastRevLsn = rev.readLsn;
    m_lastRevOpcode = rev.opcode;
    m_lastRevXact = rev.xactId;
    *record = raw;
    *lsn = rev.readLsn;
    *out = rev;
    return 1;
}

namespace {

// The chain's images as the modify decoder walks them.
class ChainRevisions final : public CModRow::IRevisions {
public:
    // Holds a reference only, so the chain must outlive this object.
    explicit ChainRevisions(CRowRev& chain) : m_chain(chain) {}
    int Next(LSN* readLsn, uint8_t* row, uint32_t capacity, uint32_t* length, int* end) override {
        ROW_REVISION revision{};
        // For a base taken from the live page the LSN handed on is null, as no log record stands
        // behind that image.
        const int ok = m_chain.GetNextRow(&revision, row, capacity, length, end);
        *readLsn = revision.readLsn;
        return ok;
    }

private:
    CRowRev& m_chain;
};

int FailDecode(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

}  // namespace

// A modify record holds only the changed bytes, so decoding it in full needs the row as it was at
// that time. This walks the row's history from its newest image down and lets the decoder pick up
// the images it needs.
int DecodeModifyWithHistory(CModRow& row, const LOGREC_HDR& record, DB* connection, const char* databaseName,
                            IFileProxy* proxy, CVlog* vlog, CDBObject* dictionary) {
    if (record.opcode != LOP_MODIFY_ROW && record.opcode != LOP_MODIFY_COLUMNS) return FailDecode("opcode not supported");
    const uint32_t objectId = ByteIo::GetU32(record.rowLocator + kRowLocatorObjectIdOffset);
    std::u16string table;
    char type = 0;
    int found = 0;
    // Without a dictionary, or for an object it does not know, found stays 0 and the record is not
    // decoded.
    if (dictionary != nullptr) dictionary->GetFullTableName(objectId, &type, &table, &found);
    if (!found) return FailDecode("Table name not found");
    std::unique_ptr<CRowRev> chain;
    try {
        chain.reset(new CRowRev(connection, databaseName, table.c_str(), objectId, proxy));
    } catch (const std::bad_alloc&) {
        return FailDecode("TheRowRevPool.getBuf() returned NULL");
    }
    // No time or LSN limit is given, so the walk may go back as far as the log does; the ordinal 1
    // stands for the first row of the key.
    if (!chain->Initialize(nullptr, vlog, row.GetDesc(), 1)) return 0;
    // No present image of the row (neither in the live table nor in the
    // log): the change alone, on template rows.
    if (!chain->SetBase(record, 1, 1)) return row.Decode(record);
    ChainRevisions revisions(*chain);
    // The decoder pulls the images through the adapter one at a time, so the log is read only as
    // far back as it asks.
    return row.DecodeWithRevisions(record, revisions);
}
