/*
 * Turns raw insert, delete and modify log records of six system tables into plain structs.
 * MsSysTables::Init looks up each table's object id and column descriptions and builds one row
 * decoder and one modify decoder for it; IsOn and CarriesRowOf then match raw records to a table.
 * The row functions load a record into the caller's decoder through AttachRow and read its columns
 * by name through RowValues, so a decoder serves one record at a time. DecodeSysPermissionsModify
 * instead walks the changed columns and then the key columns of a CModRow.
 */
#include "events/mssystables.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ByteIo.h"
#include "CvFormat.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"
#include "records/browse.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "rows/dbobject.h"
#include "log/logblock.h"
#include "rows/modrow.h"
#include "rows/page.h"

namespace {

// Init uses the position here as the index into m_entries, so the order must match SysTableIndex.
constexpr const char* kTableNames[kSysTableCount] = {"sysobjects",     "syscolumns", "sysindexes",
                                                     "syspermissions", "sysusers",   "syscomments"};

// A column name of ASCII letters as the decoders ask for it.
struct WideName {
    explicit WideName(const char* name) {
        size_t i = 0;
        // Widens byte by byte, which is right for ASCII only, and cuts a name after 31 characters
        // to leave room for the terminator.
        for (; name[i] != 0 && i + 1 < sizeof text / sizeof text[0]; ++i) text[i] = static_cast<char16_t>(name[i]);
        text[i] = 0;
    }
    char16_t text[32];
};

// The columns of one decoded row, each read by name; a value that cannot be
// had stores "Error getting <column> value from <table> row".
class RowValues {
public:
    RowValues(CDataRow& row, const char* table) : m_row(row), m_table(table) {}

    // Returns -1 so that a decoder can store the error text and leave in one statement.
    int Fail(const char* column) const {
        SbxSetLastErrorMsg(CvFormat("Error getting %s value from %s row", column, m_table).c_str());
        return -1;
    }
    // The narrow text of the value; null text for NULL.
    bool Text(const char* column, const char** text) {
        const WideName wide(column);
        const char16_t* name = nullptr;
        uint8_t type = 0;
        int end = 0, isNull = 1;
        *text = nullptr;
        // A null pointer counts as a failure even when the decoder reports NULL, so the two cases
        // stay apart: false means unreadable, true with null text means a NULL value.
        if (!m_row.GetColumnByName(wide.text, &name, text, &type, &end, 0, 0, &isNull) || end || *text == nullptr)
            return false;
        if (isNull) *text = nullptr;
        return true;
    }
    // A decimal value in [low, high]; NULL reads as 0.
    template <class T>
    bool Number(const char* column, T* out) {
        const char* text = nullptr;
        if (!Text(column, &text)) return false;
        if (text == nullptr) {
            *out = 0;
            return true;
        }
        // strtoll reports overflow only through errno and never clears it, so a value left by an
        // earlier call would reject a good number.
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(text, &end, 10);
        // The whole text must be one number that fits T: empty text and trailing characters are
        // refused, and so is "40000" for an int16_t field, whose maximum is 32767. Without the
        // range test the cast below would change the value.
        if (errno != 0 || end == text || *end != '\0' || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max()))
            return false;
        *out = static_cast<T>(v);
        return true;
    }
    // A name of at most `chars` characters into out (chars + 1 units).
    bool Name(const char* column, char16_t* out, uint32_t chars) {
        const WideName wide(column);
        const char16_t* name = nullptr;
        const char* value = nullptr;
        uint8_t type = 0;
        int end = 0, isNull = 1;
        out[0] = 0;
        // Passes 1 where Text passes 0 for the sixth argument, and the value that comes back is
        // read as 16-bit units.
        if (!m_row.GetColumnByName(wide.text, &name, &value, &type, &end, 1, 0, &isNull) || end || value == nullptr)
            return false;
        // A NULL name succeeds as the empty string set above.
        if (isNull) return true;
        char16_t unit = 0;
        // The decoder's text buffer ends with a NUL unit well inside it.
        for (uint32_t i = 0;; ++i) {
            // Copied through memcpy because value is a char pointer, which promises no alignment
            // for a 16-bit read.
            std::memcpy(&unit, value + 2 * i, sizeof unit);
            if (unit == 0) {
                out[i] = 0;
                return true;
            }
            // Tested after the NUL check, so a name of exactly `chars` units still passes: with
            // chars 128, units 0 to 127 are stored and the NUL goes to out[128]. One more unit
            // empties the output and fails rather than leaving a cut name.
            if (i >= chars) {
                out[0] = 0;
                return false;
            }
            out[i] = unit;
        }
    }
    // The hex digits of a binary value: false when it cannot be had; *none
    // for NULL.
    bool Digits(const char* column, std::string* digits, bool* none) {
        // The digits are not checked here; a character that is no hex digit shows up only when
        // DigitsToBytes converts them.
        const char* text = nullptr;
        if (!Text(column, &text)) return false;
        *none = text == nullptr || !HexDigitsOfText(text, digits);
        if (*none) digits->clear();
        return true;
    }

private:
    CDataRow& m_row;
    const char* m_table;
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits a byte, at most `maximum` bytes; false for a digit that is no
// hex digit.
bool DigitsToBytes(const std::string& digits, uint8_t* bytes, uint32_t maximum, uint32_t* count) {
    // An odd last digit is dropped, so "0A1" gives the single byte 0x0A. The count is written only
    // on success, and bytes converted before a bad digit stay in the buffer.
    uint32_t n = static_cast<uint32_t>(digits.size() / 2);
    if (n > maximum) n = maximum;
    for (uint32_t i = 0; i < n; ++i) {
        const int hi = HexValue(digits[2 * i]), lo = HexValue(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    *count = n;
    return true;
}

// The row image of a raw insert or delete in the decoder: 1, or -1 with
// "Error decoding <table> row".
int AttachRow(const uint8_t* raw, CDataRow& decoder, const char* table) {
    // Rejects other operations and records shorter than the log header before the decoder sees
    // them. On success the decoder holds the row, and the caller's RowValues reads from it.
    const uint8_t op = RecordOpcode(raw);
    if ((op != LOP_INSERT_ROWS && op != LOP_DELETE_ROWS) || RecordLength(raw) < kLogRecordHeaderSize) {
        SbxSetLastErrorMsg(CvFormat("Error decoding %s row", table).c_str());
        return -1;
    }
    LOGREC_HDR record;
    BuildLogRecord(LSN{}, raw, &record, nullptr);
    // A decode that yields no row is treated like a failed one, since the callers go straight on
    // to read columns.
    if (!decoder.DecodeData(record) || decoder.IsEmpty()) {
        SbxSetLastErrorMsg(CvFormat("Error decoding %s row", table).c_str());
        return -1;
    }
    return 1;
}

// A NULL column succeeds with the whole struct zero, wholeRow included, so present has to be
// tested before the other fields mean anything.
bool DecodeBitmap(RowValues& values, const char* column, PermBitmap* bitmap, int wholeRow) {
    std::memset(bitmap, 0, sizeof(*bitmap));
    std::string digits;
    bool none = true;
    if (!values.Digits(column, &digits, &none)) return false;
    if (none) return true;
    uint32_t count = 0;
    if (!DigitsToBytes(digits, bitmap->bytes, kPermBitmapBytes, &count)) return false;
    bitmap->length = static_cast<int32_t>(count);
    bitmap->present = 1;
    bitmap->wholeRow = wholeRow;
    return true;
}

// The position is the slot in SysPermissionsRow::bitmaps, so the order must match PermBitmapIndex.
constexpr const char* kBitmapColumns[kPermBitmapCount] = {"seladd", "selmod", "updadd", "updmod", "refadd", "refmod"};

// The first two bytes of a hex text, least significant byte first.
int16_t HexWord(const char* text) {
    // "0x0100" gives the bytes 01 and 00 and so the value 1, while "0x0001" gives 256. A single
    // byte fills the low half. Null, "NULL" and bad digits all yield 0, which the caller cannot
    // tell from a stored zero.
    std::string digits;
    if (text == nullptr || !HexDigitsOfText(text, &digits)) return 0;
    uint8_t bytes[2] = {};
    uint32_t count = 0;
    if (!DigitsToBytes(digits.substr(0, 4), bytes, 2, &count)) return 0;
    return static_cast<int16_t>(bytes[0] | (count > 1 ? bytes[1] << 8 : 0));
}

// Works by whole bytes: a byte of the mask is set when either value has a bit in that byte. Before
// 0x0000 and after 0x0001 give 0x00FF; before 0x0100 and after 0x0001 give 0xFFFF. Masking with
// 0xFF00 also discards the sign extension of a negative int16_t.
int16_t ChangeMask(int16_t before, int16_t after) {
    int mask = 0;
    if (((before | after) & 0xFF00) != 0) mask |= 0xFF00;
    if (((before | after) & 0x00FF) != 0) mask |= 0x00FF;
    return static_cast<int16_t>(mask);
}

}  // namespace

// Both are defined here because the header only forward-declares CDataRow and CModRow, and the
// unique_ptr members need the complete types to destroy them. The dictionary and column hash are
// plain pointers and are not deleted.
MsSysTables::MsSysTables() = default;
MsSysTables::~MsSysTables() = default;

int MsSysTables::Init(CDBObject* dictionary, CColDescHash* columns) {
    m_dictionary = dictionary;
    m_columns = columns;
    for (int i = 0; i < kSysTableCount; ++i)
        if (OpenTable(dictionary, columns, kTableNames[i], &m_entries[i]) < 0) return -1;
    return 1;
}

int MsSysTables::OpenTable(CDBObject* dictionary, CColDescHash* columns, const char* tableName, Entry* entry) {
    const WideName wide(tableName);
    uint32_t objectId = 0;
    if (dictionary == nullptr || !dictionary->FindObjectIdByName(wide.text, &objectId)) {
        SbxLog(LogError, "Failed to obtain the object id for the system table %s", tableName);
        return -1;
    }
    CColumnDesc* desc = nullptr;
    if (columns == nullptr || !columns->GetColumnDesc(objectId, &desc) || desc == nullptr) {
        SbxLog(LogError, "Failed to obtain the column descriptions for the system table %s", tableName);
        return -1;
    }
    // The entry is filled only after both lookups succeeded. As IsOpen tests the row pointer, a
    // fresh entry whose lookup fails stays closed. Both decoders are built over the same column
    // description.
    entry->objectId = static_cast<int32_t>(objectId);
    entry->row.reset(new CDataRow(desc));
    entry->mod.reset(new CModRow(desc));
    return 1;
}

bool MsSysTables::IsOn(int index, const uint8_t* raw) const {
    const Entry& e = m_entries[index];
    // IsOpen has to be part of the test: a closed entry keeps object id 0, which is also what
    // RawRecordObjectId returns for a record too short to hold an id, and the two would otherwise
    // match.
    return e.IsOpen() && IsRowOperation(RecordOpcode(raw)) && RawRecordObjectId(raw) == static_cast<uint32_t>(e.objectId);
}

bool MsSysTables::CarriesRowOf(int index, const uint8_t* raw) const {
    return IsOn(index, raw) && HasRowImage(raw) != 0;
}

bool ColumnNameIs(const char16_t* name, const char* ascii) {
    if (name == nullptr) return false;
    for (; *name != 0 && *ascii != 0; ++name, ++ascii) {
        // The cast through unsigned char keeps a char above 127 from being sign-extended where
        // char is signed. Only A to Z are folded, independent of the locale.
        char16_t x = *name, y = static_cast<char16_t>(static_cast<unsigned char>(*ascii));
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    // Both names must end together, so "act" does not match "actadd".
    return *name == 0 && *ascii == 0;
}

uint32_t RawRecordObjectId(const uint8_t* raw) {
    // The length is checked first because the four bytes of the id would otherwise be read past
    // the end of a short record.
    if (RecordLength(raw) < kRowObjectIdOffset + 4) return 0;
    return ByteIo::GetU32(raw + kRowObjectIdOffset);
}

bool HexDigitsOfText(const char* text, std::string* digits) {
    digits->clear();
    // The text must not be null, as strcmp reads it at once; callers test for that first.
    // "(0x0A1B)" leaves "0A1B", and an empty "0x" leaves no digits but still returns true, unlike
    // "NULL".
    if (std::strcmp(text, "NULL") == 0) return false;
    const char* p = text;
    if (*p == '(') ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    for (; *p != 0 && *p != ')'; ++p) digits->push_back(*p);
    return true;
}

int DecodeSysObjectsRow(const uint8_t* raw, CDataRow& decoder, SysObjectsRow* out) {
    if (AttachRow(raw, decoder, "sysobjects") < 0) return -1;
    RowValues v(decoder, "sysobjects");
    if (!v.Name("name", out->name, kSysNameChars)) return v.Fail("name");
    if (!v.Number("id", &out->id)) return v.Fail("id");
    const char* xtype = nullptr;
    if (!v.Text("xtype", &xtype)) return v.Fail("xtype");
    // strncpy adds no terminator when it copies its full two characters, so the zero fill supplies
    // the third. crdate below relies on the same order.
    std::memset(out->xtype, 0, sizeof out->xtype);
    if (xtype != nullptr) std::strncpy(out->xtype, xtype, 2);
    if (!v.Number("uid", &out->uid)) return v.Fail("uid");
    if (!v.Number("info", &out->info)) return v.Fail("info");
    if (!v.Number("status", &out->status)) return v.Fail("status");
    const char* crdate = nullptr;
    if (!v.Text("crdate", &crdate)) return v.Fail("crdate");
    std::memset(out->crdate, 0, sizeof out->crdate);
    if (crdate != nullptr) std::strncpy(out->crdate, crdate, kSysCrdateChars);
    return 1;
}

int DecodeSysColumnsRow(const uint8_t* raw, CDataRow& decoder, SysColumnsRow* out, const int32_t* tableId) {
    if (AttachRow(raw, decoder, "syscolumns") < 0) return -1;
    RowValues v(decoder, "syscolumns");
    int32_t id = 0;
    // The filter runs before anything is written, so a row of another table returns 0 with *out
    // untouched.
    if (tableId != nullptr) {
        if (!v.Number("id", &id)) return v.Fail("id");
        if (id != *tableId) return 0;
    }
    if (!v.Name("name", out->name, kSysNameChars)) return v.Fail("name");
    if (!v.Number("id", &out->id)) return v.Fail("id");
    if (!v.Number("xtype", &out->xtype)) return v.Fail("xtype");
    if (!v.Number("bitpos", &out->bitpos)) return v.Fail("bitpos");
    if (!v.Number("xoffset", &out->xoffset)) return v.Fail("xoffset");
    if (!v.Number("typestat", &out->typestat)) return v.Fail("typestat");
    if (!v.Number("xusertype", &out->xusertype)) return v.Fail("xusertype");
    if (!v.Number("length", &out->length)) return v.Fail("length");
    if (!v.Number("xprec", &out->xprec)) return v.Fail("xprec");
    if (!v.Number("xscale", &out->xscale)) return v.Fail("xscale");
    if (!v.Number("colid", &out->colid)) return v.Fail("colid");
    if (!v.Number("colstat", &out->colstat)) return v.Fail("colstat");
    if (!v.Number("cdefault", &out->cdefault)) return v.Fail("cdefault");
    if (!v.Number("domain", &out->domain)) return v.Fail("domain");
    if (!v.Number("colorder", &out->colorder)) return v.Fail("colorder");
    std::string digits;
    bool none = true;
    // The slot is 500 characters, so 499 digits are the most that leave a terminator; the zero
    // fill below provides it, and NULL becomes the empty string.
    if (!v.Digits("autoval", &digits, &none) || digits.size() > kSysAutovalDigits) return v.Fail("autoval");
    std::memset(out->autoval, 0, sizeof out->autoval);
    std::memcpy(out->autoval, digits.data(), digits.size());
    return 1;
}

int DecodeSysPermissionsRow(const uint8_t* raw, CDataRow& decoder, SysPermissionsRow* out) {
    if (AttachRow(raw, decoder, "syspermissions") < 0) return -1;
    RowValues v(decoder, "syspermissions");
    // Cleared after the record is attached, so a failed AttachRow leaves the caller's struct as it
    // was, while a failed column leaves it partly filled.
    std::memset(out, 0, sizeof(*out));
    int16_t actadd = 0, actmod = 0;
    if (!v.Number("id", &out->id)) return v.Fail("id");
    if (!v.Number("grantee", &out->grantee)) return v.Fail("grantee");
    if (!v.Number("grantor", &out->grantor)) return v.Fail("grantor");
    // Read as decimal text here, whereas DecodeSysPermissionsModify gets the same columns as hex
    // text and uses HexWord.
    if (!v.Number("actadd", &actadd)) return v.Fail("actadd");
    if (!v.Number("actmod", &actmod)) return v.Fail("actmod");
    for (int i = 0; i < kPermBitmapCount; ++i)
        if (!DecodeBitmap(v, kBitmapColumns[i], &out->bitmaps[i], 1)) return v.Fail(kBitmapColumns[i]);
    // An insert has no earlier value and a delete no later one, so the missing side is 0:
    // inserting actadd 5 gives old 0 and new 5, deleting it gives old 5 and new 0. The masks have
    // all 16 bits set because the whole row is concerned.
    const bool inserted = RecordOpcode(raw) == LOP_INSERT_ROWS;
    out->modification = 0;
    out->oldActadd = inserted ? 0 : actadd;
    out->newActadd = inserted ? actadd : 0;
    out->oldActmod = inserted ? 0 : actmod;
    out->newActmod = inserted ? actmod : 0;
    out->actaddMask = out->actmodMask = static_cast<int16_t>(0xFFFF);
    return 1;
}

int DecodeSysIndexesRow(const uint8_t* raw, CDataRow& decoder, SysIndexesRow* out) {
    if (AttachRow(raw, decoder, "sysindexes") < 0) return -1;
    RowValues v(decoder, "sysindexes");
    std::memset(out, 0, sizeof(*out));
    if (!v.Number("id", &out->id)) return v.Fail("id");
    if (!v.Number("indid", &out->indid)) return v.Fail("indid");
    if (!v.Number("keycnt", &out->keycnt)) return v.Fail("keycnt");
    if (!v.Number("status", &out->status)) return v.Fail("status");
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int isNull = 1;
    // The keys are taken as raw bytes, not as hex text, and the length is tested against the slot
    // before the copy. Bytes behind keysLength stay zero from the memset.
    if (!decoder.GetColumnRawByName(u"keys", &bytes, &length, &isNull) || length > kSysIndexKeysBytes)
        return v.Fail("keys");
    if (!isNull && length != 0) std::memcpy(out->keys, bytes, length);
    out->keysLength = isNull ? 0 : length;
    if (!v.Name("name", out->name, kSysIndexNameChars)) return v.Fail("name");
    return 1;
}

int DecodeSysUsersRow(const uint8_t* raw, CDataRow& decoder, SysUsersRow* out) {
    if (AttachRow(raw, decoder, "sysusers") < 0) return -1;
    RowValues v(decoder, "sysusers");
    std::memset(out, 0, sizeof(*out));
    if (!v.Number("status", &out->status)) return v.Fail("status");
    if (!v.Number("altuid", &out->altuid)) return v.Fail("altuid");
    if (!v.Name("name", out->name, kSysUserNameChars)) return v.Fail("name");
    std::string digits;
    bool none = true;
    uint32_t count = 0;
    // A SID longer than its slot refuses the row: a cut SID could name
    // another login.
    if (!v.Digits("sid", &digits, &none) || digits.size() / 2 > kSysSidBytes ||
        !DigitsToBytes(digits, out->sid, kSysSidBytes, &count))
        return v.Fail("sid");
    out->sidLength = static_cast<int32_t>(count);
    return 1;
}

int DecodeSysCommentsRow(const uint8_t* raw, CDataRow& decoder, SysCommentsRow* out, const int32_t* objectId) {
    if (AttachRow(raw, decoder, "syscomments") < 0) return -1;
    RowValues v(decoder, "syscomments");
    int32_t id = 0;
    // Unlike the syscolumns decoder, this one reads the id even without a filter, and it fails the
    // row when the id is unreadable.
    if (!v.Number("id", &id)) return v.Fail("id");
    if (objectId != nullptr && id != *objectId) return 0;
    out->id = id;
    if (!v.Number("number", &out->number)) return v.Fail("number");
    if (!v.Number("colid", &out->colid)) return v.Fail("colid");
    if (!v.Number("status", &out->status)) return v.Fail("status");
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int isNull = 1;
    // Clears one byte more than the largest chunk, so a full 8000-byte ctext still has a zero byte
    // behind it.
    std::memset(out->ctext, 0, sizeof out->ctext);
    out->ctextLength = 0;
    if (!decoder.GetColumnRawByName(u"ctext", &bytes, &length, &isNull) || length > kSysCommentsTextBytes)
        return v.Fail("ctext");
    if (!isNull && length != 0) std::memcpy(out->ctext, bytes, length);
    out->ctextLength = isNull ? 0 : length;
    return 1;
}

int DecodeSysPermissionsModify(const uint8_t* raw, const LSN& lsn, CModRow& decoder, CDBObject* dictionary,
                               SysPermissionsRow* out) {
    LOGREC_HDR record;
    BuildLogRecord(lsn, raw, &record, dictionary);
    if (!decoder.Decode(record)) {
        SbxLog(LogError, "failed decoding data for syspermissions modify");
        return -1;
    }
    std::memset(out, 0, sizeof(*out));
    out->modification = 1;
    // -1 marks a key column that the record did not deliver; a NULL key value is skipped below and
    // keeps it too.
    out->id = -1;
    out->grantee = out->grantor = -1;
    for (;;) {
        const char16_t* name = nullptr;
        const char *before = nullptr, *after = nullptr;
        int end = 0;
        if (!decoder.GetNextModifyData(&name, &before, &after, &end)) {
            SbxLog(LogError, "GetNextModifyData failed getting data for syspermissions modify");
            return -1;
        }
        if (end) break;
        // The masks start at 0 once for the record: a column that changed
        // keeps its mask when the other one changes after it.
        if (ColumnNameIs(name, "actadd")) {
            out->oldActadd = HexWord(before);
            out->newActadd = HexWord(after);
            out->actaddMask = ChangeMask(out->oldActadd, out->newActadd);
            continue;
        }
        if (ColumnNameIs(name, "actmod")) {
            out->oldActmod = HexWord(before);
            out->newActmod = HexWord(after);
            out->actmodMask = ChangeMask(out->oldActmod, out->newActmod);
            continue;
        }
        for (int i = 0; i < kPermBitmapCount; ++i) {
            if (!ColumnNameIs(name, kBitmapColumns[i])) continue;
            PermBitmap& b = out->bitmaps[i];
            // Only the new value is kept. present becomes 1 even when the column changed to NULL,
            // so present with length 0 differs from an untouched bitmap, where both are 0.
            std::memset(&b, 0, sizeof b);
            std::string digits;
            uint32_t count = 0;
            if (after != nullptr && HexDigitsOfText(after, &digits) && DigitsToBytes(digits, b.bytes, kPermBitmapBytes, &count))
                b.length = static_cast<int32_t>(count);
            b.wholeRow = 0;
            b.present = 1;
        }
    }
    // The key columns come from a second iterator of the same decoder, and its end flag, not a
    // null value, finishes the loop.
    for (;;) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        int end = 0;
        if (!decoder.GetNextKeyData(&name, &value, &end)) {
            SbxLog(LogError, "GetNextKeyData failed getting key info for syspermissions modify");
            return -1;
        }
        if (end) break;
        if (value == nullptr) continue;
        const long v = std::strtol(value, nullptr, 10);
        if (ColumnNameIs(name, "id")) out->id = static_cast<int32_t>(v);
        else if (ColumnNameIs(name, "grantee")) out->grantee = static_cast<int16_t>(v);
        else if (ColumnNameIs(name, "grantor")) out->grantor = static_cast<int16_t>(v);
    }
    return 1;
}
