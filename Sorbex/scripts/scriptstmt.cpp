/*
 * Decodes a table row through its column description and writes it as INSERT, DELETE or UPDATE
 * text. Each build method calls Prepare, reads columns through ReadColumn into ColumnText, and
 * appends them with a CStmtBuilder that refuses text beyond the buffer. Finished statements lie in
 * m_statement, so a returned text holds only until the next build on the same object or its
 * destruction; m_second holds the DELETE text. BLOB columns get placeholders in the INSERT, and
 * WriteInsertWithBlobs, which must follow BuildInsert, has a CScriptBlob write the real values
 * after it. Failures return 0, mostly with the last error text set.
 */
#include "scripts/scriptstmt.h"

#include <cstring>

#include "CodePage.h"
#include "CvFormat.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/blob.h"
#include "rows/datarow.h"
#include "rows/dbobject.h"
#include "rows/format.h"
#include "scripts/scriptblob.h"
#include "scripts/winfile.h"

namespace {

// SQL Server cannot compare these types with =, so they stay out of WHERE clauses over all columns
// and out of UPDATE, and their values are written after the INSERT.
bool IsBlobType(uint8_t xtype) { return xtype == XType::kImage || xtype == XType::kText || xtype == XType::kNText; }

}  // namespace

// A closing bracket inside the name is doubled so that it does not end the identifier: a]b becomes
// [a]]b]. A null name gives [].
std::u16string QuoteIdentifier(const char16_t* name) {
    std::u16string out(1, u'[');
    for (; name != nullptr && *name != 0; ++name) {
        out.push_back(*name);
        if (*name == u']') out.push_back(u']');
    }
    out.push_back(u']');
    return out;
}

// Counts the codes below 0x20 and 0x7F, the same set that SqlLiteral moves out of its quotes.
bool HasControlCharacter(const char16_t* text, size_t units) {
    for (size_t i = 0; i < units; ++i)
        if (text[i] < 0x20 || text[i] == 0x7F) return true;
    return false;
}

// A null name passes. A refused name is shown in the error text with its control characters
// escaped, a tab as \x09 for example, so that the message stays on one line.
int CheckScriptName(const char16_t* name, const char* what) {
    if (name == nullptr || !HasControlCharacter(name, std::char_traits<char16_t>::length(name))) return 1;
    std::u16string shown;
    for (const char16_t* p = name; *p != 0; ++p) {
        if (*p == u'\n') shown += u"\\n";
        else if (*p == u'\r') shown += u"\\r";
        else if (*p < 0x20 || *p == 0x7F) shown += CvFormat(u"\\x%02X", static_cast<unsigned>(*p));
        else shown.push_back(*p);
    }
    SbxSetLastErrorMsg(CvFormat("The name of %s %s holds a line break or another control character, which a script "
                                "cannot write",
                                what, Utf16ToAnsi(shown).c_str())
                           .c_str());
    return 0;
}

// Printable runs go between quotes and control characters become CHAR or NCHAR calls, joined with
// +. National text of a, CR, LF, b gives N'a' + NCHAR(13) + NCHAR(10) + N'b'. The result can
// therefore be an expression, which not every statement accepts in place of a constant.
std::u16string SqlLiteral(const char16_t* text, size_t units, bool national) {
    const char16_t* open = national ? u"N'" : u"'";
    std::u16string out;
    // quoted tells whether a literal is open at this point, any whether something has been written
    // that the next part must be joined to.
    bool quoted = false, any = false;
    for (size_t i = 0; i < units; ++i) {
        const char16_t c = text[i];
        if (c < 0x20 || c == 0x7F) {
            if (quoted) out += u"'";
            quoted = false;
            if (any) out += u" + ";
            out += CvFormat(national ? u"NCHAR(%u)" : u"CHAR(%u)", static_cast<unsigned>(c));
            any = true;
            continue;
        }
        if (!quoted) {
            if (any) out += u" + ";
            out += open;
            quoted = any = true;
        }
        out.push_back(c);
        if (c == u'\'') out.push_back(c);
    }
    // Text that ends in a control character has no literal left to close. Empty text has written
    // nothing and still needs a pair of quotes.
    if (quoted) out += u"'";
    else if (!any) out += std::u16string(open) + u"'";
    return out;
}

// Returns 0 when the dictionary has no name for the id or when the name is refused; text is then
// left as it was.
int ScriptTableName(CDBObject& dictionary, uint32_t objectId, std::u16string* text, char* type) {
    int found = 0;
    char kind = 0;
    const char16_t* name = dictionary.GetObjectName(objectId, &kind, &found);
    if (!found || name == nullptr) return 0;
    if (!CheckScriptName(name, "table")) return 0;
    if (type != nullptr) *type = kind;
    std::u16string whole(name);
    // Only the first dot separates owner and table, so dbo.a.b becomes [dbo].[a.b].
    size_t dot = whole.find(u'.');
    if (dot == std::u16string::npos) {
        *text = QuoteIdentifier(whole.c_str());
    } else {
        *text = QuoteIdentifier(whole.substr(0, dot).c_str()) + u"." + QuoteIdentifier(whole.c_str() + dot + 1);
    }
    return 1;
}

// One column's value as the statements write it.
struct CScriptStmt::ColumnText {
    const char16_t* name = nullptr;
    uint8_t columnType = 0;  // the column's own type
    uint8_t valueType = 0;   // the type whose literal is written (a sql_variant's base type)
    bool isNull = true;
    bool identity = false;
    // Points into the row's data rather than holding a copy, so it is good only as long as that
    // data is.
    const uint8_t* raw = nullptr;  // BLOB columns: the text pointer or in-row root
    uint32_t rawLength = 0;
    std::u16string text;

    // Two NULLs are equal here, unlike in SQL. Otherwise the literal's type and the formatted text
    // must both match, so a sql_variant that changes its base type counts as changed even if its
    // text does not.
    bool SameValue(const ColumnText& other) const {
        return isNull == other.isNull && (isNull || (valueType == other.valueType && text == other.text));
    }
};

// Appends to a statement buffer of kStatementUnits, failing once a piece
// would not fit with the terminating zero.
class CStmtBuilder {
public:
    // Clears the whole buffer, so text that already lies in it must be copied out before a builder
    // is made over it.
    explicit CStmtBuilder(char16_t* buffer) : m_buffer(buffer) {
        std::memset(m_buffer, 0, kStatementUnits * sizeof(char16_t));
    }
    bool Add(const char16_t* text, size_t units) {
        // Equality fails as well, which keeps one unit for the terminating zero. m_used therefore
        // stays below kStatementUnits and the subtraction cannot wrap. A piece that does not fit
        // is refused whole.
        if (units >= kStatementUnits - m_used) {
            m_overflow = true;
            return false;
        }
        std::memcpy(m_buffer + m_used, text, units * sizeof(char16_t));
        m_used += units;
        return true;
    }
    bool Add(const char16_t* text) { return Add(text, std::char_traits<char16_t>::length(text)); }
    bool Add(const std::u16string& text) { return Add(text.data(), text.size()); }
    // The text with every single quote doubled.
    bool QuoteText(const std::u16string& text) {
        for (char16_t c : text) {
            if (!Add(&c, 1)) return false;
            if (c == u'\'' && !Add(&c, 1)) return false;
        }
        return true;
    }
    // The text as SqlLiteral writes it.
    bool AddLiteral(const std::u16string& text, bool national) {
        return Add(SqlLiteral(text.data(), text.size(), national));
    }
    // Zeroes what is cut off, so the text is terminated again at the new end. used must not exceed
    // the current length.
    void Truncate(size_t used) {
        std::memset(m_buffer + used, 0, (m_used - used) * sizeof(char16_t));
        m_used = used;
    }
    size_t Used() const { return m_used; }
    bool Overflow() const { return m_overflow; }
    const char16_t* Text() const { return m_buffer; }

private:
    char16_t* m_buffer;
    size_t m_used = 0;
    bool m_overflow = false;
};

namespace {

int TooLong() {
    SbxSetLastErrorMsg(kStatementTooLong);
    return 0;
}

// A value's literal by the type it holds. insertMode: a timestamp is NULL,
// which the server fills itself. 0 with the last error for a type that has
// no literal.
int FormatValue(CStmtBuilder& b, const char16_t* name, uint8_t columnType, uint8_t type, bool isNull,
                const std::u16string& text, bool insertMode) {
    bool ok = true;
    // NULL comes before the switch, so a NULL column of a type without a literal can still be
    // written.
    if (isNull) return b.Add(u"NULL") ? 1 : TooLong();
    switch (type) {
    // Stands for a BLOB value that is not NULL; its content does not appear in the statement
    // itself.
    case XType::kImage: ok = b.Add(u"0x0"); break;
    case XType::kText:
    case XType::kNText: ok = b.Add(u"''"); break;
    // A uniqueidentifier is written as a quoted string, which the server converts to the column's
    // type.
    case XType::kUniqueIdentifier:
    case XType::kVarChar:
    case XType::kChar: ok = b.AddLiteral(text, false); break;
    case XType::kNVarChar:
    case XType::kNChar: ok = b.AddLiteral(text, true); break;
    case XType::kVarBinary:
    case XType::kBinary:
        // An empty binary value has the text "0x" or none at all.
        ok = text.empty() ? b.Add(u"0x") : b.Add(text);
        break;
    case XType::kTinyInt:
    case XType::kSmallInt:
    case XType::kInt:
    case XType::kReal:
    case XType::kMoney:
    case XType::kFloat:
    case XType::kBit:
    case XType::kDecimal:
    case XType::kNumeric:
    case XType::kSmallMoney:
    case XType::kBigInt: ok = b.Add(text); break;
    case XType::kSmallDateTime:
    case XType::kDateTime: ok = b.Add(u"'") && b.Add(text) && b.Add(u"'"); break;
    // The server assigns timestamps, so an INSERT gives NULL; a comparison needs the value itself.
    case XType::kTimestamp: ok = insertMode ? b.Add(u"NULL") : b.Add(text); break;
    default: {
        std::string column;
        // The message is narrow text, so characters outside ASCII are shown as question marks.
        for (const char16_t* p = name; p != nullptr && *p != 0; ++p) column.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
        if (columnType == XType::kSqlVariant)
            SbxSetLastErrorMsg(CvFormat("The sql_variant value of column [%s] holds type %u, which a script cannot write",
                                        column.c_str(), static_cast<unsigned>(type))
                                   .c_str());
        else
            SbxSetLastErrorMsg(CvFormat("Column [%s] has type %u, whose values a script cannot write", column.c_str(),
                                        static_cast<unsigned>(type))
                                   .c_str());
        return 0;
    }
    }
    return ok ? 1 : TooLong();
}

}  // namespace

CScriptStmt::CScriptStmt(const uint8_t* row, uint32_t length, const CColumnDesc* desc)
    : m_row(row), m_length(length), m_desc(desc) {}

// The texts handed out by the build methods lie in these buffers and end with the object.
CScriptStmt::~CScriptStmt() {
    if (m_statement != nullptr) TheSqlBufPool.freeBuf(m_statement);
    if (m_second != nullptr) TheSqlBufPool.freeBuf(m_second);
}

// Without a unique key, two rows can agree in every column that a WHERE clause can compare. This
// choice decides both which WHERE clause is built and whether a row limit is put around the
// statement.
bool CScriptStmt::MayMatchSeveralRows() const { return !(m_desc->GetKeyColCnt() > 0 && m_desc->IsUniqueKey()); }

// Gets what every build needs: both buffers, checked column names and a decoder set on the row. It
// may run repeatedly on one object; buffers and decoder are made once, and only the row is set
// anew.
int CScriptStmt::Prepare() {
    if (m_statement == nullptr) m_statement = static_cast<char16_t*>(TheSqlBufPool.getBuf());
    if (m_second == nullptr) m_second = static_cast<char16_t*>(TheSqlBufPool.getBuf());
    if (m_statement == nullptr || m_second == nullptr) {
        SbxSetLastErrorMsg(kStatementBufferMissing);
        return 0;
    }
    // No column name may break the script's lines.
    for (uint32_t i = 0; i < m_desc->GetColCnt(); ++i)
        if (!CheckScriptName(m_desc->GetColumn(i).name, "column")) return 0;
    if (!m_decoder) {
        m_decoder.reset(new CDataRow(m_desc));
        if (!m_decoder->Reset()) return 0;
    }
    return m_decoder->SetRow(m_row, m_length);
}

// Fills out for one column from the given row, which need not be the object's own: BuildUpdate
// passes its before and after images. All fields are set again, so one ColumnText can serve a
// whole loop.
int CScriptStmt::ReadColumn(CDataRow& row, uint32_t index, ColumnText* out) {
    const CColumn& column = m_desc->GetColumn(index);
    out->name = column.name;
    out->columnType = column.xtype;
    out->valueType = column.xtype;
    // Bit 0 of colstat marks an identity column.
    out->identity = (column.colstat & 1) != 0;
    out->text.clear();
    out->raw = nullptr;
    out->rawLength = 0;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int isNull = 1, found = 0;
    // These types need the raw bytes: a BLOB column holds only a pointer or root in the row, and a
    // sql_variant carries its own type inside the value.
    if (IsBlobType(column.xtype) || column.xtype == XType::kSqlVariant) {
        if (!row.GetColumnRaw(index, &bytes, &length, &isNull, &found)) return 0;
        out->isNull = !found || isNull;
        if (out->isNull || IsBlobType(column.xtype)) {
            out->raw = bytes;
            out->rawLength = length;
            return 1;
        }
        // The literal of the type the variant holds.
        char* text = row.TextBuffer();
        uint8_t base = 0;
        if (!FormatColumnValue(column, bytes, length, text, kValueTextSize, 1, 0, &base)) {
            SbxSetLastErrorMsg(kInvalidDataRow);
            return 0;
        }
        // From here on the value is treated as its base type, so a variant holding an int is
        // written without quotes.
        out->valueType = base;
        out->text.assign(reinterpret_cast<const char16_t*>(text));
        return 1;
    }
    const char16_t* name = nullptr;
    const char* value = nullptr;
    uint8_t type = 0;
    int end = 0;
    if (!row.GetColumnValue(&name, &value, &type, &end, static_cast<int32_t>(index), 1, 0, &isNull)) return 0;
    // A column that the row does not reach counts as NULL.
    out->isNull = end || isNull;
    if (!out->isNull && value != nullptr) out->text.assign(reinterpret_cast<const char16_t*>(value));
    return 1;
}

// NULL needs "is NULL", because "= NULL" matches no row under the ANSI setting. The value is
// formatted with insert mode off, so a timestamp is compared by its real value.
int CScriptStmt::AppendTerm(CStmtBuilder& b, const ColumnText& column) {
    if (!b.Add(QuoteIdentifier(column.name))) return TooLong();
    if (column.isNull) return b.Add(u" is NULL") ? 1 : TooLong();
    if (!b.Add(u" = ")) return TooLong();
    return FormatValue(b, column.name, column.columnType, column.valueType, false, column.text, false);
}

// Names the row by everything that can be compared. If no column qualifies, any stays false and b
// ends in a bare " where ", which the caller has to discard.
int CScriptStmt::AppendWhereAllColumns(CStmtBuilder& b, CDataRow& row, bool* any, bool withoutTimestamps) {
    *any = false;
    if (!b.Add(u" where ")) return TooLong();
    ColumnText column;
    for (uint32_t i = 0; i < m_desc->GetColCnt(); ++i) {
        if (IsBlobType(m_desc->GetColumn(i).xtype)) continue;
        // A row that the script has just inserted carries a new timestamp, so the old one would
        // not find it.
        if (withoutTimestamps && m_desc->GetColumn(i).xtype == XType::kTimestamp) continue;
        if (!ReadColumn(row, i, &column)) return 0;
        if (*any && !b.Add(u" AND ")) return TooLong();
        if (!AppendTerm(b, column)) return 0;
        *any = true;
    }
    return 1;
}

// Names the row by its unique key, always from the object's own row. As with the other WHERE
// clause, any tells the caller whether a term was written.
int CScriptStmt::AppendWhereKey(CStmtBuilder& b, bool* any) {
    *any = false;
    if (!b.Add(u" where ")) return TooLong();
    const CColumnDesc* key = m_desc->GetKeyDesc();
    uint32_t count = key != nullptr ? key->GetColCnt() : 0;
    ColumnText column;
    for (uint32_t k = 0; k < count; ++k) {
        // The key description lists its columns in key order; keyIndex leads from there to the
        // column's place in the table.
        uint32_t index = key->GetColumn(k).keyIndex;
        if (index >= m_desc->GetColCnt()) {
            SbxSetLastErrorMsg(kKeyColumnNotFound);
            return 0;
        }
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        int isNull = 1, found = 0;
        if (!m_decoder->GetColumnRaw(index, &bytes, &length, &isNull, &found)) return 0;
        // A key column missing from the row is an error here, whereas ReadColumn would pass it on
        // as NULL and the statement could then name the wrong row.
        if (!found) {
            SbxSetLastErrorMsg(kKeyColumnNotFound);
            return 0;
        }
        if (!ReadColumn(*m_decoder, index, &column)) return 0;
        if (*any && !b.Add(u" AND ")) return TooLong();
        if (!AppendTerm(b, column)) return 0;
        *any = true;
    }
    return 1;
}

// Lists the columns, then their values, in two passes that must skip the same columns or names and
// values would no longer match. identity 0 leaves identity columns to the server; otherwise the
// script has to switch identity_insert on around the statement.
int CScriptStmt::BuildInsert(CBlob* blobSource, const char16_t* tableName, int identity, const char16_t** text) {
    *text = nullptr;
    m_blobColumns.clear();
    m_blobPending = false;
    if (!Prepare()) return 0;
    CStmtBuilder b(m_statement);
    if (!b.Add(u"insert into ") || !b.Add(tableName) || !b.Add(u" (")) return TooLong();
    uint32_t listed = 0;
    for (uint32_t i = 0; i < m_desc->GetColCnt(); ++i) {
        const CColumn& c = m_desc->GetColumn(i);
        if (!identity && (c.colstat & 1) != 0) continue;
        if ((listed > 0 && !b.Add(u", ")) || !b.Add(QuoteIdentifier(c.name))) return TooLong();
        ++listed;
    }
    // A table whose only column is a skipped identity lists nothing, and SQL does not allow empty
    // parentheses, so the statement is started again with DEFAULT VALUES.
    if (listed == 0) {
        b.Truncate(0);
        if (!b.Add(u"insert into ") || !b.Add(tableName) || !b.Add(u" DEFAULT VALUES")) return TooLong();
        *text = b.Text();
        return 1;
    }
    if (!b.Add(u") values (")) return TooLong();
    listed = 0;
    ColumnText column;
    for (uint32_t i = 0; i < m_desc->GetColCnt(); ++i) {
        const CColumn& c = m_desc->GetColumn(i);
        if (!identity && (c.colstat & 1) != 0) continue;
        if (listed++ > 0 && !b.Add(u", ")) return TooLong();
        if (!ReadColumn(*m_decoder, i, &column)) return 0;
        // A NULL BLOB, or any BLOB when there is no source, takes the ordinary path below and gets
        // no batches later.
        if (IsBlobType(c.xtype) && !column.isNull && blobSource != nullptr) {
            m_blobColumns.push_back(static_cast<int32_t>(i));
            // A source that is itself the script object has its fragments in the work table
            // already, so there is nothing to read.
            if (!blobSource->IsScriptObject()) {
                // The reader hands the fragments to the work table behind
                // it; a value it cannot read leaves the partial mark there.
                blobSource->SetColumnIndex(static_cast<int32_t>(i));
                const char* ignored = nullptr;
                int truncated = 0;
                blobSource->GetValueText(column.raw, column.rawLength, c.xtype, 1, &ignored, &truncated);
            }
            // The placeholder must not be NULL: TEXTPTR returns a usable pointer only for a value
            // that has been initialised, and writetext needs one.
            if (!b.Add(c.xtype == XType::kImage ? u"0x0" : u"''")) return TooLong();
            m_blobPending = true;
            continue;
        }
        if (!FormatValue(b, column.name, column.columnType, column.valueType, column.isNull, column.text, true)) return 0;
    }
    if (!b.Add(u")")) return TooLong();
    *text = b.Text();
    return 1;
}

// Builds the DELETE in m_second, so a statement in m_statement survives it. A unique key gives the
// shorter WHERE clause; without one all comparable columns are used.
int CScriptStmt::BuildDeleteText(const char16_t* tableName, bool* empty, bool withoutTimestamps) {
    *empty = true;
    if (!Prepare()) return 0;
    CStmtBuilder b(m_second);
    if (!b.Add(u"delete ") || !b.Add(tableName) || !b.Add(u" ")) return TooLong();
    bool any = false;
    int ok = !MayMatchSeveralRows() ? AppendWhereKey(b, &any)
                                    : AppendWhereAllColumns(b, *m_decoder, &any, withoutTimestamps);
    if (!ok) return 0;
    // With no term the text would delete every row, so it is emptied and reported through empty.
    if (!any) b.Truncate(0);
    *empty = !any;
    return 1;
}

// Limits a statement that could match duplicates to one row. A table with a unique key needs no
// limit, and its text is left unchanged.
int CScriptStmt::WrapRowLimit(const char16_t** text) {
    if (!MayMatchSeveralRows()) return 1;
    // text may point into m_statement, which the builder clears, so the statement is copied first.
    std::u16string statement(*text);
    CStmtBuilder b(m_statement);
    if (!b.Add(u"SET ROWCOUNT 1\r\n") || !b.Add(statement) || !b.Add(u"\r\nSET ROWCOUNT 0")) return TooLong();
    *text = b.Text();
    return 1;
}

// When no column can identify the row, the result is 1 with an empty text, which the caller must
// expect.
int CScriptStmt::BuildDelete(const char16_t* tableName, const char16_t** text, bool limitRows) {
    *text = nullptr;
    bool empty = true;
    if (!BuildDeleteText(tableName, &empty)) return 0;
    CStmtBuilder b(m_statement);
    if (!b.Add(m_second)) return TooLong();
    *text = b.Text();
    if (empty || !limitRows) return 1;
    return WrapRowLimit(text);
}

// Sets the columns that differ between expected and newer, in the row this object was made with.
// With merge, a column is set only if that row still holds the expected value. When nothing has to
// change, or no column can name the row, the result is 1 with an empty text.
int CScriptStmt::BuildUpdate(const char16_t* tableName, const uint8_t* expected, uint32_t expectedLength,
                             const uint8_t* newer, uint32_t newLength, int merge, const char16_t** text,
                             bool limitRows) {
    *text = nullptr;
    if (!Prepare()) return 0;
    // Both images get decoders of their own, because the values of three rows are compared column
    // by column.
    std::unique_ptr<CDataRow> before(new CDataRow(m_desc));
    std::unique_ptr<CDataRow> after(new CDataRow(m_desc));
    if (!before->Reset() || !after->Reset() || !before->SetRow(expected, expectedLength) ||
        !after->SetRow(newer, newLength))
        return 0;
    CStmtBuilder b(m_statement);
    std::memset(m_second, 0, kStatementUnits * sizeof(char16_t));
    if (!b.Add(u"UPDATE ") || !b.Add(tableName) || !b.Add(u" set ")) return TooLong();
    uint32_t items = 0;
    ColumnText was, becomes, now;
    for (uint32_t i = 0; i < m_desc->GetColCnt(); ++i) {
        const uint8_t type = m_desc->GetColumn(i).xtype;
        if (IsBlobType(type) || type == XType::kTimestamp) continue;
        if (!ReadColumn(*before, i, &was) || !ReadColumn(*after, i, &becomes)) return 0;
        if (merge) {
            // Another change has touched the column since: leave it.
            if (!ReadColumn(*m_decoder, i, &now)) return 0;
            // If a column was 1 and becomes 2, a current value of 1 gives "= 2" in the statement,
            // while a current value of 5 is kept.
            if (!now.SameValue(was)) continue;
        }
        if (was.SameValue(becomes)) continue;
        if ((items > 0 && !b.Add(u", ")) || !b.Add(QuoteIdentifier(becomes.name)) || !b.Add(u" = ")) return TooLong();
        if (!FormatValue(b, becomes.name, becomes.columnType, becomes.valueType, becomes.isNull, becomes.text, false))
            return 0;
        ++items;
    }
    bool any = false;
    // The WHERE clause describes the object's own row, the one now in the table, not the expected
    // image, which may differ from it.
    if (items > 0 && !AppendWhereAllColumns(b, *m_decoder, &any)) return 0;
    if (items == 0 || !any) {
        b.Truncate(0);
        *text = b.Text();
        return 1;
    }
    *text = b.Text();
    return limitRows ? WrapRowLimit(text) : 1;
}

// Writes the INSERT first, since the batches that follow look up the text pointer in the row it
// creates. blobSource must not be null, and the column list is the one left by the last
// BuildInsert of this object.
int CScriptStmt::WriteInsertWithBlobs(CScriptFile& script, const char16_t* insertText, const char16_t* tableName,
                                      CBlob* blobSource) {
    if (!script.WriteLine(insertText)) return 0;
    // The row the INSERT makes: its timestamp is the server's new one.
    bool empty = true;
    if (!BuildDeleteText(tableName, &empty, true)) return 0;
    // A table with nothing but BLOB and timestamp columns offers no term to find the new row by,
    // so its values cannot be written.
    if (empty) {
        SbxSetLastErrorMsg(kAllBlobTable);
        return 0;
    }
    // The table name and the WHERE clause: the text after the word delete.
    const char16_t* whereText = m_second + std::char_traits<char16_t>::length(u"delete");
    // A reader of data pages leads to the script object behind it. The check on IsScriptObject is
    // what makes the cast below valid.
    CBlob* chainEnd = blobSource->IsScriptObject() ? blobSource : blobSource->GetScriptObject();
    if (chainEnd == nullptr || !chainEnd->IsScriptObject()) {
        SbxSetLastErrorMsg(kBlobStatementsFailed);
        return 0;
    }
    CScriptBlob* writer = static_cast<CScriptBlob*>(chainEnd);
    for (int32_t index : m_blobColumns) {
        const CColumn& c = m_desc->GetColumn(static_cast<uint32_t>(index));
        if (!writer->WriteBlobScript(script, tableName, c.name, c.xtype, ColumnCodePage(c), index, whereText)) {
            // A failure to write the file keeps its own text, recognised by how it begins; any
            // other cause is replaced by the general message.
            if (SbxGetLastErrorMsg().rfind("Failed to write to the output file", 0) != 0)
                SbxSetLastErrorMsg(kBlobStatementsFailed);
            return 0;
        }
    }
    return 1;
}
