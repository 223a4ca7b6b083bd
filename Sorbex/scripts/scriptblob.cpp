/*
 * Keeps fragments of text, ntext and image values in a SQL Server work table and later turns them
 * into script batches that put the values back. CreateTable must run first; StoreFragment then
 * inserts a fragment under the Rid and column index the object holds at that moment, and
 * WriteBlobScript fetches one column's fragments in the order they were stored. The first fragment
 * replaces the column's placeholder with writetext, later ones append with updatetext. The table's
 * statements share one handle of the connection, so starting one ends any result set still open on
 * it.
 */
#include "scripts/scriptblob.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "CodePage.h"
#include "CvFormat.h"
#include "DB.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "rows/column.h"
#include "rows/format.h"
#include "scripts/scriptstmt.h"
#include "scripts/winfile.h"

namespace {

// The statement handle of the work table on its connection; the script
// writer keeps the first five of the main connection for its own.
constexpr int kBlobStatement = 5;
// SQLGetData may fill this many bytes of m_buffer, so it must not exceed the size of a pool
// buffer.
constexpr uint32_t kFragmentBufferSize = 65536;

// Closes the cursor and drops the column and parameter bindings left by the last use. SQLFreeStmt
// with these options keeps the handle itself allocated, so the same one serves the next statement.
SQLHSTMT FreshStatement(DB& db) {
    SQLHSTMT h = db.hstmt[kBlobStatement];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return h;
}

}  // namespace

// Callers run this before they reset the statement, because the next ODBC call on a handle
// discards its diagnostics. It returns 0 so that a caller can pass that on as its own result.
int ScriptOdbcFailure(DB& db, const char* sourceFile, int line) {
    db.LogError(sourceFile, line);
    SbxSetLastErrorMsg(CvFormat("ODBC Error:\r\n%s", db.GetSTMTError()).c_str());
    return 0;
}

CScriptBlob::CScriptBlob(DB* connection, const std::string& tableName) : m_db(connection), m_table(tableName) {
    m_buffer = static_cast<uint8_t*>(TheSqlBufPool.getBuf());
}

// Resets the handle but does not drop the table; a caller that wants it gone before the session
// ends calls DropTable.
CScriptBlob::~CScriptBlob() {
    if (m_db != nullptr) FreshStatement(*m_db);
    if (m_buffer != nullptr) TheSqlBufPool.freeBuf(m_buffer);
}

// This object ends a BLOB chain and hands out no value itself: the outputs are cleared and the
// result is 0 for any input. Values leave through WriteBlobScript.
int CScriptBlob::GetValueText(const uint8_t*, uint32_t, uint8_t, int, const char** text, int* truncated) {
    if (text != nullptr) *text = nullptr;
    if (truncated != nullptr) *truncated = 0;
    return 0;
}

int CScriptBlob::Execute(const std::string& statement, bool logFailure) {
    if (m_db == nullptr) return 0;
    SQLHSTMT h = FreshStatement(*m_db);
    if (m_db->SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h)) {
        SQLFreeStmt(h, SQL_CLOSE);
        return 1;
    }
    if (logFailure) ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    return 0;
}

// The drop fails when no table of the name exists, which is the usual first case, so it goes
// unreported. Seq is an identity column and thus records the order of the inserts; the index
// serves the lookup by Rid and ColumnIdx.
int CScriptBlob::CreateTable() {
    Execute(CvFormat("drop table %s", m_table.c_str()), false);
    return Execute(CvFormat("create table %s (Rid int, ColumnIdx int, Seq int IDENTITY(1,1), Status int, Blob image)",
                            m_table.c_str()),
                   true) &&
           Execute(CvFormat("create index idx1 on %s (Rid, ColumnIdx)", m_table.c_str()), true);
}

int CScriptBlob::DropTable() { return Execute(CvFormat("drop table %s", m_table.c_str()), true); }

int CScriptBlob::TruncateTable() { return Execute(CvFormat("truncate table %s", m_table.c_str()), true); }

// Removes the fragments of the whole row, whatever their column, so the row's batches have to be
// written before this.
int CScriptBlob::DeleteFragments(uint32_t rid) {
    return Execute(CvFormat("delete %s where Rid = %d", m_table.c_str(), static_cast<int32_t>(rid)), true);
}

// The Rid and column index of the value must be set before the call, since they alone tie the
// fragment to its row. A status of -1 marks the value as incomplete, and WriteBlobScript stops
// there.
int CScriptBlob::StoreFragment(const uint8_t* data, uint32_t length, int32_t status) {
    if (m_db == nullptr) return 0;
    SQLHSTMT h = FreshStatement(*m_db);
    std::string sql = CvFormat("insert into %s (Rid,ColumnIdx,Status,Blob) values (%u, %d, %d, ?)", m_table.c_str(),
                               m_rid, m_columnIndex, status);
    // The driver reads the indicator and the bytes when the statement executes, so both must live
    // until SQLExecDirect returns. An empty fragment binds a dummy byte with column size 1 and
    // indicator 0, which stores a zero-length value, not NULL.
    SQLLEN indicator = static_cast<SQLLEN>(length);
    static const uint8_t kEmpty = 0;
    SQLPOINTER bytes = const_cast<uint8_t*>(length != 0 && data != nullptr ? data : &kEmpty);
    if (!m_db->SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                                           length != 0 ? length : 1, 0, bytes, static_cast<SQLLEN>(length), &indicator),
                          h) ||
        !m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h)) {
        ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
        FreshStatement(*m_db);
        return 0;
    }
    // Lets go of the parameter binding, which points at locals of this call.
    FreshStatement(*m_db);
    return 1;
}

int CScriptBlob::WriteControlledText(CScriptFile& script, const char16_t* tableName, const std::u16string& column,
                                     const std::u16string& pointer, const std::u16string& text, bool national,
                                     bool first, const char16_t* afterDelete) {
    // 4,000 characters a piece fit nvarchar(4000), and varchar(8000) in any
    // code page; a surrogate pair stays in one piece.
    constexpr size_t kPiece = 4000;
    // Swaps the four characters "@ptr" for "@val": "@ptr_3" gives "@val_3".
    const std::u16string variable = u"@val" + pointer.substr(4);
    if (!script.WriteLine(u"BEGIN") ||
        !script.WriteLine(CvFormat(u"declare %ls binary(16)", pointer.c_str()).c_str()) ||
        !script.WriteLine(
            CvFormat(u"select %ls = TEXTPTR(%ls) from %ls", pointer.c_str(), column.c_str(), afterDelete).c_str()) ||
        !script.WriteLine(CvFormat(u"declare %ls %ls", variable.c_str(), national ? u"nvarchar(4000)" : u"varchar(8000)")
                              .c_str()))
        return 0;
    // A first fragment of 9,000 plain characters becomes a writetext of 4,000 and two updatetexts
    // of 4,000 and 1,000, all in one batch so that the variables stay declared.
    for (size_t at = 0; at < text.size();) {
        size_t n = std::min(kPiece, text.size() - at);
        if (at + n < text.size() && text[at + n - 1] >= 0xD800 && text[at + n - 1] < 0xDC00) --n;
        const std::u16string line = CvFormat(u"set %ls = ", variable.c_str()) + SqlLiteral(text.data() + at, n, national);
        const std::u16string statement =
            first && at == 0
                ? CvFormat(u"writetext %ls.%ls %ls %ls", tableName, column.c_str(), pointer.c_str(), variable.c_str())
                : CvFormat(u"updatetext %ls.%ls %ls NULL 0 %ls", tableName, column.c_str(), pointer.c_str(),
                           variable.c_str());
        if (!script.WriteLine(line.c_str()) || !script.WriteLine(statement.c_str())) return 0;
        at += n;
    }
    return script.WriteLine(u"END") && script.WriteLine(u"GO");
}

int CScriptBlob::WriteBlobScript(CScriptFile& script, const char16_t* tableName, const char16_t* columnName,
                                 uint8_t xtype, unsigned codePage, int32_t columnIndex, const char16_t* afterDelete) {
    SetColumnIndex(columnIndex);
    // The name goes into statements and the partial-data comment line.
    if (!CheckScriptName(columnName, "column")) return 0;
    if (m_db == nullptr || m_buffer == nullptr) {
        SbxSetLastErrorMsg(kStatementBufferMissing);
        return 0;
    }
    // The cursor stays open on the shared handle during the whole loop, so nothing in the loop may
    // run another statement of this table.
    SQLHSTMT h = FreshStatement(*m_db);
    std::string sql = CvFormat("select Blob, Status from %s (nolock) where Rid = %d and ColumnIdx = %d order by Seq",
                               m_table.c_str(), static_cast<int32_t>(m_rid), columnIndex);
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(sql.c_str()), SQL_NTS), h)) return ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
    const std::u16string column = QuoteIdentifier(columnName);
    const std::u16string variable = CvFormat(u"@ptr_%d", columnIndex);
    std::u16string value;
    int ok = 1;
    // The step clears first after every finished pass, also one that ends in continue, so only the
    // first fragment can use writetext.
    for (bool first = true;; first = false) {
        SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!m_db->SQLSuccess(rc, h)) {
            ok = ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
            break;
        }
        SQLLEN length = 0;
        int32_t status = 0;
        SQLLEN statusIndicator = 0;
        if (!m_db->SQLSuccess(SQLGetData(h, 2, SQL_C_SLONG, &status, sizeof status, &statusIndicator), h) ||
            !m_db->SQLSuccess(SQLGetData(h, 1, SQL_C_BINARY, m_buffer, kFragmentBufferSize, &length), h)) {
            ok = ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
            break;
        }
        // The mark ends the value: what was written before it stays, a script comment warns of the
        // gap, and the result is still success.
        if (status == -1) {
            ok = script.WriteLine(CvFormat(u"-- WARNING: The data recovered above for column %ls is a partial data "
                                           u"recovery.  There was some data that could not be recovered for this "
                                           u"column of this row!  --",
                                           columnName)
                                      .c_str());
            break;
        }
        // A NULL value reports a negative length and counts as no bytes.
        uint32_t bytes = length > 0 ? static_cast<uint32_t>(std::min<SQLLEN>(length, kFragmentBufferSize)) : 0;
        value.clear();
        if (xtype == XType::kImage) {
            static const char16_t kHex[] = u"0123456789abcdef";
            // The bytes 0A FF give 0x0aff; no bytes give 0x, an empty binary constant.
            value = u"0x";
            for (uint32_t i = 0; i < bytes; ++i) {
                value.push_back(kHex[m_buffer[i] >> 4]);
                value.push_back(kHex[m_buffer[i] & 15]);
            }
        } else {
            std::u16string text;
            if (xtype == XType::kNText) {
                // Pairs are low byte first, so 41 00 is the letter A; an odd last byte is left
                // out.
                for (uint32_t i = 0; i + 1 < bytes; i += 2)
                    text.push_back(static_cast<char16_t>(m_buffer[i] | (m_buffer[i + 1] << 8)));
            } else {
                // Text of the column's code page, whatever the process's is.
                if (bytes != 0 && !MultiByteToUtf16(codePage == CP_ACP ? GetACP() : codePage,
                                                    reinterpret_cast<const char*>(m_buffer), bytes, text)) {
                    SbxSetLastErrorMsg(kBlobStatementsFailed);
                    ok = 0;
                    break;
                }
                // A text value ends at its first NUL, as the literal did.
                if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
            }
            if (HasControlCharacter(text.data(), text.size())) {
                // writetext and updatetext take a constant or a variable,
                // not an expression: a text with line breaks or other
                // control characters goes through a variable, set from
                // CHAR(n) concatenations in pieces it can hold.
                if (!WriteControlledText(script, tableName, column, variable, text, xtype == XType::kNText, first,
                                         afterDelete)) {
                    ok = 0;
                    break;
                }
                continue;
            }
            value = SqlLiteral(text.data(), text.size(), xtype == XType::kNText);
        }
        // In updatetext, NULL as the insert offset means the end of the value and 0 deletes
        // nothing, so the fragment is appended.
        std::u16string textLine = first ? CvFormat(u"writetext %ls.%ls %ls ", tableName, column.c_str(), variable.c_str())
                                        : CvFormat(u"updatetext %ls.%ls %ls NULL 0 ", tableName, column.c_str(),
                                                   variable.c_str());
        // Each fragment is a batch of its own. Local variables end at GO, so the pointer is
        // declared and fetched again every time.
        if (!script.WriteLine(u"BEGIN") ||
            !script.WriteLine(CvFormat(u"declare %ls binary(16)", variable.c_str()).c_str()) ||
            !script.WriteLine(
                CvFormat(u"select %ls = TEXTPTR(%ls) from %ls", variable.c_str(), column.c_str(), afterDelete).c_str()) ||
            !script.Write(textLine.c_str()) || !script.WriteLine(value.c_str()) || !script.WriteLine(u"END") ||
            !script.WriteLine(u"GO")) {
            ok = 0;
            break;
        }
    }
    // Every way out of the loop comes here, so the cursor is closed after failures too.
    FreshStatement(*m_db);
    return ok;
}
