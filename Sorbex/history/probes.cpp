// The live-table probes of the row history: the count query, the
// read-only lookup through the clustered index, and the pseudo delete that
// makes the server log the row (behind its setting); and the record of the
// probes' own transactions.
#include "history/probes.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ByteIo.h"
#include "CodePage.h"
#include "DB.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "history/clustindex.h"
#include "rows/column.h"
#include "rows/datarow.h"
#include "rows/page.h"
#include "history/rowrev.h"
#include "log/vlog.h"

// The cast keeps the low 32 bits of the time, so the name has one fixed length: 1000000000 seconds
// are 0x3b9aca00 and give "Corvane_3b9aca00", 16 characters. Letters, digits and an underscore
// need no quoting in the "begin transaction" that PseudoDeleteProbe builds. Two probes within one
// second get the same name.
std::string MakeProbeTransactionName(uint64_t secondsSince1970) {
    char text[32];
    std::snprintf(text, sizeof text, "Corvane_%08x", static_cast<uint32_t>(secondsSince1970));
    return text;
}

namespace {

// Folds A to Z on both sides and reads at most 64 characters, so a full-length name without a
// terminator is not overrun. Where the word ends, the name must end too: "SplitNextX" fails
// against "SplitNext" because name[9] is 'X' and not 0.
bool EqualsIgnoringCase(const char16_t* name, const char* word) {
    size_t i = 0;
    for (; i < 64 && word[i] != 0; ++i) {
        char16_t c = name[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        char w = word[i];
        if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
        if (c != static_cast<char16_t>(w)) return false;
    }
    return i == 64 || name[i] == 0;
}

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

// "[name]" with "]" doubled, for a name inside a statement.
std::string Bracketed(const char* name) {
    std::string out = "[";
    for (const char* p = name; *p != 0; ++p) {
        out += *p;
        // A name a]b comes out as [a]]b]; undoubled, its own bracket would end the identifier
        // early and the rest would be read as SQL.
        if (*p == ']') out += ']';
    }
    return out + "]";
}

// The text with every "'" doubled, for a string literal.
std::string Quoted(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        // The text it's becomes it''s. The enclosing quotes are left to the caller, because
        // ClusteredRoot puts the text into the middle of a longer literal.
        if (c == '\'') out += '\'';
    }
    return out;
}

}  // namespace

bool IsServerInternalTransaction(uint32_t spid, const char16_t* name) {
    if (name == nullptr || spid >= kFirstUserSpid) return false;
    return EqualsIgnoringCase(name, "SplitNext") || EqualsIgnoringCase(name, "IndexDefrag");
}

// The list holds one entry per pair, so a second probe of the same session in the same second adds
// nothing. Nothing here takes an entry out again: a probe is still recognised when its log records
// are read later.
void CProbeTransactions::Add(uint32_t spid, const std::string& name) {
    MutexHolder hold(m_lock);
    for (const Entry& e : m_entries)
        if (e.spid == spid && e.name == name) return;
    m_entries.push_back({spid, name});
}

bool CProbeTransactions::IsProbe(uint32_t spid, const char16_t* name) const {
    if (name == nullptr) return false;
    std::string narrow;
    for (size_t i = 0; i < 64 && name[i] != 0; ++i) {
        // Generated names are plain ASCII, so a wider character settles the answer. Cut down to a
        // char instead, U+0143 would turn into 'C' and a foreign name could match.
        if (name[i] > 0x7F) return false;
        narrow += static_cast<char>(name[i]);
    }
    // Taken only after the name is narrowed, so the lock covers just the walk over m_entries,
    // which an Add on another thread could otherwise reallocate.
    MutexHolder hold(m_lock);
    for (const Entry& e : m_entries)
        if (e.spid == spid && e.name == narrow) return true;
    return false;
}

size_t CProbeTransactions::Count() const {
    MutexHolder hold(m_lock);
    return m_entries.size();
}

// ---- CRowRev's probes -----------------------------------------------------------------

int CRowRev::BuildKeyCondition(char* out, uint32_t capacity) const {
    // Builds a text such as "[a] = 1 AND [b] = 'x' AND [c] is NULL". It goes into statements as it
    // stands, so a value that is not NULL is either quoted with its quotes doubled or checked
    // character by character, and one that fails the check stops the whole condition. The caller's
    // buffer is written only on success.
    std::string condition;
    for (uint32_t i = 0; i < m_keyCount; ++i) {
        const KEY_COLUMN& k = m_keys[i];
        const std::string name = Utf16ToAnsi(k.name, Utf16Length(k.name));
        if (i != 0) condition += " AND ";
        condition += Bracketed(name.c_str());
        const std::string value(k.value, k.length);
        // Setting bit 0x20 makes an ASCII capital small, so NULL, Null and null all match. The
        // length test stands first to keep the four indexes inside the text. Under ANSI null rules
        // "= NULL" selects no row, hence the separate "is NULL" form.
        const bool isNull = k.length == 4 && (value[0] | 0x20) == 'n' && (value[1] | 0x20) == 'u' &&
                            (value[2] | 0x20) == 'l' && (value[3] | 0x20) == 'l';
        if (isNull) {
            condition += " is NULL";
            continue;
        }
        condition += " = ";
        const uint8_t t = k.type;
        const bool quoted = t == XType::kUniqueIdentifier || t == XType::kSmallDateTime || t == XType::kDateTime ||
                            t == XType::kVarChar || t == XType::kChar || t == XType::kNVarChar || t == XType::kNChar;
        if (quoted) {
            condition += '\'';
            condition += Quoted(value);
            condition += '\'';
            continue;
        }
        // A bare literal: NULL, a number or 0x bytes, nothing else.
        bool plain = !value.empty();
        // 0x1F is checked from index 2 on for hexadecimal digits. A lone "0x" has size 2, so it is
        // taken as a number and fails on its x. A number such as -1.5e3 passes; a space, a quote
        // or a semicolon does not.
        const bool hex = value.size() > 2 && value[0] == '0' && (value[1] | 0x20) == 'x';
        for (size_t c = hex ? 2 : 0; c < value.size(); ++c) {
            const char ch = value[c];
            const bool digit = ch >= '0' && ch <= '9';
            const bool hexDigit = digit || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f');
            if (hex ? !hexDigit : !(digit || ch == '.' || ch == '-' || ch == '+' || (ch | 0x20) == 'e')) plain = false;
        }
        if (!plain) return Fail("The key value has not the form of its column's type");
        condition += value;
    }
    // The added 1 is the terminating zero: a capacity of 100 takes a condition of at most 99
    // characters.
    if (condition.size() + 1 > capacity) return Fail("The key condition does not fit the statement buffer");
    std::memcpy(out, condition.c_str(), condition.size() + 1);
    return 1;
}

int CRowRev::ExecStatement(const char* text) {
    SQLHSTMT h = m_db->hstmt[0];
    // The handle is shared by the probes. A cursor left open on it would make SQLExecDirect fail;
    // with none open the close does nothing.
    SQLFreeStmt(h, SQL_CLOSE);
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(text), SQL_NTS), h)) {
        m_db->LogError(__FILE__, __LINE__);
        SQLFreeStmt(h, SQL_CLOSE);
        return 0;
    }
    // Closing the handle drops results not yet reached, so the batch is stepped through to let the
    // server get on with it first.
    while (SQLMoreResults(h) == SQL_SUCCESS) {
    }
    SQLFreeStmt(h, SQL_CLOSE);
    return 1;
}

int CRowRev::CountQuery() {
    if (m_db == nullptr) return Fail("A Server connection is needed for this function");
    char condition[kRowRevStatementBytes / 2];
    if (m_keyCount == 0 || !BuildKeyCondition(condition, sizeof condition)) return 0;
    const std::string table = Utf16ToAnsi(m_tableName, Utf16Length(m_tableName));
    // With nolock the count does not wait for rows that other sessions hold locked, at the price
    // of counting uncommitted ones.
    const std::string statement =
        "select count(*) from " + Bracketed(m_databaseName) + "." + table + "(nolock) where " + condition;
    SQLHSTMT h = m_db->hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLINTEGER count = 0;
    SQLLEN indicator = 0;
    SQLBindCol(h, 1, SQL_C_SLONG, &count, 0, &indicator);
    const bool ok = m_db->SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h) &&
                    m_db->SQLSuccess(SQLFetch(h), h);
    if (!ok) m_db->LogError(__FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    // The bound count and indicator are locals. Left bound, the next fetch on this shared handle
    // would write into a stack frame that no longer exists.
    SQLFreeStmt(h, SQL_UNBIND);
    if (!ok) return 0;
    if (count == 0) return Fail("Specified row is not found");
    return 1;
}

int CRowRev::ClusteredRoot(PageId* rootPage) {
    *rootPage = PageId{0, 0};
    // Two layers of escaping, in this order: the name is bracketed as an identifier, then its
    // quotes are doubled because the whole "use" text is a literal inside EXEC. A database o'b
    // gives 'use [o''b]; checkpoint'.
    const std::string database = Bracketed(m_databaseName);
    // The pages read next are current on disk.
    if (!ExecStatement(("exec ('use " + Quoted(database) + "; checkpoint')").c_str())) return 0;
    // The EXEC changed the database only inside it: the audited database's
    // sysindexes is named.
    char statement[256];
    std::snprintf(statement, sizeof statement, "%s..sysindexes", database.c_str());
    // The id column is a signed int, so an object id with its top bit set has to be written as a
    // negative number to match. Index id 1 is the clustered index; a heap has no such row to
    // fetch.
    const std::string query =
        std::string("select root from ") + statement + " where id=" + std::to_string(static_cast<int32_t>(m_objectId)) +
        " and indid=1";
    SQLHSTMT h = m_db->hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    uint8_t root[16] = {};
    SQLLEN indicator = 0;
    SQLBindCol(h, 1, SQL_C_BINARY, root, sizeof root, &indicator);
    const bool ok = m_db->SQLSuccess(SQLExecDirect(h, SqlText(query.c_str()), SQL_NTS), h) &&
                    m_db->SQLSuccess(SQLFetch(h), h);
    if (!ok) m_db->LogError(__FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    // The indicator holds a byte count or the negative SQL_NULL_DATA, so one test catches a short
    // root and a null one. The six bytes are the page number, then the file number, low byte
    // first: 2A 00 00 00 01 00 is page 42 of file 1.
    if (!ok || indicator < 6) return ok ? Fail("Base row not found") : 0;
    *rootPage = PageId{ByteIo::GetU32(root), ByteIo::GetU16(root + 4)};
    return 1;
}

// Goes from the root page down the index to a page and slot, then copies the row from that page.
// The results are cleared first, so a failure part way leaves no place, LSN or length of an
// earlier row behind.
int CRowRev::ClusteredLookup(const uint8_t* keyRow, uint32_t keyRowLength, int indexRow, int32_t uniqueifier) {
    m_rowId = ROWID{};
    m_chainLsn = LSN{};
    m_rowLength = 0;
    if (m_db == nullptr) return Fail("A Server connection is needed for this function");
    if (keyRow == nullptr || keyRowLength == 0) return Fail("Base row not found");
    PageId rootPage{};
    if (!ClusteredRoot(&rootPage)) return 0;
    // An index row holds only key columns and is laid out by the key's descriptor, a data row by
    // the table's. With the wrong one the key would be read from other offsets.
    CDataRow sought(indexRow ? m_desc->GetKeyDesc() : m_desc);
    const int attached = indexRow ? sought.SetIndexRow(keyRow, keyRowLength) : sought.SetRow(keyRow, keyRowLength);
    if (!attached) return Fail("Base row not found");
    CClustIndex index(m_proxy);
    if (!index.Initialize(m_desc)) return Fail("Base row not found");
    PageId page{};
    uint16_t slot = 0;
    int found = 0;
    if (!index.FindRow(rootPage, m_objectId, &sought, uniqueifier, &page, &slot, &found) || !found) return 0;
    BYTE pageBuffer[Page::kSize];
    BYTE* data = pageBuffer;  // a local file proxy reads into it
    const BYTE* row = nullptr;
    if (!ReadPageRow(m_proxy, m_objectId, page.file, page.page, slot, &data, &row)) return 0;
    if (row == nullptr) return Fail("Base row not found");
    // The base is data and not pageBuffer, since ReadPageRow may have pointed it at a page held
    // elsewhere. The second argument is the room left up to the page's end: a row at offset 8000
    // of an 8192-byte page has 192 bytes.
    const uint32_t length = GetRowLength(row, static_cast<uint32_t>(data + Page::kSize - row));
    if (length == 0) return Fail("Base row not found");
    std::memcpy(m_row, row, length);
    m_rowLength = length;
    m_rowId = ROWID{page.page, page.file, slot};
    m_chainLsn = ByteIo::GetLsn<LSN>(data + Page::kPageLsnOffset);
    return 1;
}

// Whether the last data row of the page has a key above the sought one:
// no later page holds the sought key.
int CRowRev::PageEndsAboveKey(const BYTE* page, const std::function<int(CDataRow&)>& order) {
    const int16_t slots = static_cast<int16_t>(ByteIo::GetU16(page + Page::kSlotCountOffset));
    for (int16_t s = static_cast<int16_t>(slots - 1); s >= 0; --s) {
        const BYTE* row = nullptr;
        GetRowFromPage(page, static_cast<uint16_t>(s), &row);
        if (row == nullptr) continue;
        const uint8_t type = GetRowType(row);
        // A ghost row still has its key and its place in the key order, so it serves as a bound
        // here, although KeyedRowFromPages does not take it as a match.
        if (type != Row::kPrimary && type != Row::kForwarded && type != Row::kGhostData) continue;
        const uint32_t length = GetRowLength(row, static_cast<uint32_t>(page + Page::kSize - row));
        // A row that cannot be decoded answers 0, meaning "not known to lie above": the search
        // then reads on instead of ending short of the row.
        if (length == 0 || !m_rowDecoder->Reinitialize(m_desc) || !m_rowDecoder->SetRow(row, length)) return 0;
        // Sought 7 against a last row of 9 is negative and ends the search. A last row of 7 gives
        // 0 and does not, because more rows of key 7 may open the next page.
        return order(*m_rowDecoder) < 0;
    }
    return 0;
}

// Keeps a miss apart from a failure: 1 with *found at 0 means the search ran and met no such row,
// 0 means it could not be carried out.
int CRowRev::KeyedRowFromPages(int* found) {
    *found = 0;
    m_pagesSearched = 0;
    m_rowId = ROWID{};
    m_chainLsn = LSN{};
    m_rowLength = 0;
    if (m_db == nullptr) return Fail("A Server connection is needed for this function");
    if (!m_clustered || m_keyCount == 0 || m_proxy == nullptr) return Fail("Base row not found");
    PageId root{};
    if (!ClusteredRoot(&root)) return 0;
    CClustIndex index(m_proxy);
    if (!index.Initialize(m_desc)) return 0;
    // With a value for every column of the clustered key the index finds
    // the page where the rows of that key begin, and the search ends at the
    // first page whose last row lies above them; a key given in part, or by
    // a text that does not parse, is looked for on every data page.
    const CColumnDesc* keyDesc = m_desc->GetKeyDesc();
    std::vector<const KEY_COLUMN*> byPosition(m_desc->GetKeyColCnt(), nullptr);
    bool wholeKey = keyDesc != nullptr;
    // Puts the given values into the index's own column order, whatever order they came in. The
    // order function below dereferences each entry, so it may be used only while wholeKey holds.
    for (uint32_t p = 0; wholeKey && p < byPosition.size(); ++p) {
        for (uint32_t i = 0; i < m_keyCount; ++i)
            if (m_keys[i].columnIndex == keyDesc->GetColumn(p).keyIndex) byPosition[p] = &m_keys[i];
        wholeKey = byPosition[p] != nullptr && (byPosition[p]->isNull || byPosition[p]->raw != nullptr);
    }
    // The sign of (sought key - row key); NULL orders below every value.
    const CClustIndex::KeyOrder order = [&](CDataRow& row) {
        for (uint32_t p = 0; p < byPosition.size(); ++p) {
            const KEY_COLUMN& k = *byPosition[p];
            const uint8_t* bytes = nullptr;
            uint32_t n = 0;
            int isNull = 0;
            // An unreadable row counts as lying below the sought key, so it cannot end the search.
            if (!row.GetKeyColumnRaw(&bytes, &n, &isNull, p)) return 1;
            if (isNull || k.isNull) {
                if (isNull && k.isNull) continue;
                return isNull ? 1 : -1;
            }
            const int sign = CompareKeyValue(k.raw, k.rawLength, bytes, n, keyDesc->GetColumn(p));
            if (sign != 0) return sign;
        }
        return 0;
    };
    PageId leaf{};
    if (wholeKey ? !index.FindLeafPage(root, m_objectId, order, &leaf)
                 : !index.FirstDataPage(root, m_objectId, &leaf))
        return 0;
    // The data pages in key order along their next-page links; a link that
    // leads back to a page already read is a damaged chain.
    std::unordered_set<uint64_t> visited;
    // Runs on across pages, since rows of equal keys may straddle a page boundary. With m_ordinal
    // 2 the first match makes it 1 and is passed over, the second makes it 2 and is taken.
    int32_t seen = 0;
    while (leaf.page != 0) {
        // The file number goes above the page number, so page 100 of file 1 and page 100 of file 3
        // stay distinct.
        const uint64_t id = (static_cast<uint64_t>(leaf.file) << 32) | leaf.page;
        ++m_pagesSearched;
        if (!visited.insert(id).second || visited.size() > kMaxScannedPages)
            return Fail("The data pages of the table lead back to a page already read: the page chain is damaged");
        BYTE pageBuffer[Page::kSize];
        BYTE* page = pageBuffer;  // a local file proxy reads into it
        const BYTE* first = nullptr;
        if (!ReadPageRow(m_proxy, m_objectId, leaf.file, leaf.page, 0, &page, &first)) return 0;
        CheckTornPage(page);
        if (ByteIo::GetU32(page + Page::kObjectIdOffset) != m_objectId)
            return Fail("A data page of the table belongs to another object: the page chain is damaged");
        const int16_t slots = static_cast<int16_t>(ByteIo::GetU16(page + Page::kSlotCountOffset));
        for (int16_t s = 0; s < slots; ++s) {
            const BYTE* row = nullptr;
            GetRowFromPage(page, static_cast<uint16_t>(s), &row);
            if (row == nullptr) continue;
            const uint8_t type = GetRowType(row);
            if (type != Row::kPrimary && type != Row::kForwarded) continue;
            const uint32_t length = GetRowLength(row, static_cast<uint32_t>(page + Page::kSize - row));
            if (length == 0) continue;
            int match = 0;
            if (!RowMatchesKey(row, length, &match, 1)) return 0;
            // Rows of equal keys lie in uniqueifier order: the ordinal
            // counts them.
            if (!match || ++seen < m_ordinal) continue;
            std::memcpy(m_row, row, length);
            m_rowLength = length;
            m_rowId = ROWID{leaf.page, leaf.file, static_cast<uint16_t>(s)};
            m_chainLsn = ByteIo::GetLsn<LSN>(page + Page::kPageLsnOffset);
            *found = 1;
            return 1;
        }
        // Reached only when this page did not yield the row. Without a whole key the links are
        // followed until the page number is 0.
        if (wholeKey && PageEndsAboveKey(page, order)) return 1;
        leaf = PageId{ByteIo::GetU32(page + Page::kNextPageOffset), ByteIo::GetU16(page + Page::kNextFileOffset)};
    }
    return 1;
}

int CRowRev::PseudoDeleteProbe(int* notFound) {
    *notFound = 0;
    m_rowId = ROWID{};
    m_chainLsn = LSN{};
    if (!m_pseudoDeleteEnabled)
        return Fail("The row's place could not be read from the table's pages, and the pseudo-delete probe, which "
                    "would delete and restore the live row, is switched off");
    if (m_db == nullptr) return Fail("A Server connection is needed for this function");
    char condition[kRowRevStatementBytes / 2];
    if (m_keyCount == 0 || !BuildKeyCondition(condition, sizeof condition)) return 0;
    const std::string database = Bracketed(m_databaseName);
    const std::string checkpoint = "exec ('use " + Quoted(database) + "; checkpoint')";
    if (!ExecStatement(checkpoint.c_str())) return 0;
    CVlog* root = m_vlog->GetRoot();
    if (!root->ReadBootPage()) return 0;
    // This checkpoint is older than the probe, so a read that starts at its LSN meets the probe's
    // BEGIN_XACT. The boot page is read after the checkpoint because the checkpoint has just moved
    // the value.
    const LSN kept = root->GetLastCkptLsn();
    const std::string name = MakeProbeTransactionName(static_cast<uint64_t>(std::time(nullptr)));
    // Registered before the transaction begins; otherwise an audit pass could meet its records
    // first and take them for a user's delete.
    if (m_probes != nullptr) m_probes->Add(static_cast<uint32_t>(m_db->GetSPID()), name);
    const std::string table = Utf16ToAnsi(m_tableName, Utf16Length(m_tableName));
    SQLHSTMT h = m_db->hstmt[0];
    SQLHSTMT second = m_db->hstmt[1];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    // The general statement goes back to the connection's default cursor
    // (forward-only, read-only) on every way out, so that the statements
    // the handle sends next are not run through the probe's cursor.
    struct DefaultCursor {
        SQLHSTMT h;
        ~DefaultCursor() {
            SQLFreeStmt(h, SQL_CLOSE);
            SQLSetStmtAttr(h, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
            SQLSetStmtAttr(h, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), 0);
            SQLSetStmtAttr(h, SQL_ATTR_CURSOR_SENSITIVITY, reinterpret_cast<SQLPOINTER>(SQL_UNSPECIFIED), 0);
        }
    } restore{h};
    auto failed = [&](SQLHSTMT s) {
        m_db->SQLSuccess(SQL_ERROR, s);
        m_db->LogError(__FILE__, __LINE__);
        SQLFreeStmt(h, SQL_CLOSE);
        return 0;
    };
    // "CURRENT OF" needs a named, updatable cursor that stands on a row. It has to be a server
    // cursor as well: a default result set would keep the connection busy and block the delete
    // sent through the second handle. The attributes cannot be changed while a cursor is open,
    // hence the close above.
    if (!SQL_SUCCEEDED(SQLSetStmtAttr(h, SQL_ATTR_CURSOR_SENSITIVITY, reinterpret_cast<SQLPOINTER>(SQL_SENSITIVE), 0)) ||
        !SQL_SUCCEEDED(SQLSetStmtAttr(h, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0)) ||
        !SQL_SUCCEEDED(SQLSetStmtAttr(h, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0)) ||
        !SQL_SUCCEEDED(SQLSetCursorName(h, SqlText("Pseudo"), SQL_NTS)))
        return failed(h);
    const std::string select = "select * from " + database + "." + table + " where " + condition;
    if (!m_db->SQLSuccess(SQLExecDirect(h, SqlText(select.c_str()), SQL_NTS), h)) return failed(h);
    int deleted = 0;
    for (int32_t n = 1;; ++n) {
        const SQLRETURN rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) {
            SQLFreeStmt(h, SQL_CLOSE);
            *notFound = 1;
            return 1;
        }
        if (!SQL_SUCCEEDED(rc)) return failed(h);
        // The cursor must stay on the wanted row for the delete: with m_ordinal 3, rows 1 and 2
        // are fetched and passed over. Running out of rows before that is a miss and not an error.
        if (n < m_ordinal) continue;
        SQLFreeStmt(second, SQL_CLOSE);
        const std::string begin = "begin transaction " + name;
        if (!m_db->SQLSuccess(SQLExecDirect(second, SqlText(begin.c_str()), SQL_NTS), second)) return failed(second);
        SQLFreeStmt(second, SQL_CLOSE);
        const std::string del = "delete " + database + "." + table + " where CURRENT OF Pseudo";
        deleted = m_db->SQLSuccess(SQLExecDirect(second, SqlText(del.c_str()), SQL_NTS), second);
        if (!deleted) m_db->LogError(__FILE__, __LINE__);
        SQLFreeStmt(second, SQL_CLOSE);
        // Whatever the delete did, the row is put back.
        SQLExecDirect(second, SqlText("rollback"), SQL_NTS);
        SQLFreeStmt(second, SQL_CLOSE);
        SQLFreeStmt(h, SQL_CLOSE);
        break;
    }
    if (!deleted) return 0;
    if (!ExecStatement(checkpoint.c_str())) return 0;
    // The first pass reads the log as root already knows it. If the probe's end record is not in
    // there, its answer is not final: the log is refreshed and read once more, and the second
    // answer stands.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1 && !root->RefreshOnlineLog()) return 0;
        int complete = 0;
        const int ok = FindProbeInLog(name.c_str(), kept, &complete);
        if (complete || attempt == 1) return ok;
    }
    return 0;
}

int CRowRev::FindProbeInLog(const char* probeName, const LSN& from, int* complete) {
    *complete = 0;
    CVlog* root = m_vlog->GetRoot();
    if (!root->SetPosition(from) && !root->PositionAtEnd()) return 0;
    const uint32_t spid = static_cast<uint32_t>(m_db->GetSPID());
    XactId probe{};
    bool begun = false;
    int result = 0;
    // Works in two phases: until begun is set only BEGIN_XACT records are looked at, afterwards
    // only records that carry the same transaction id. *complete is set at the commit or abort
    // record alone, which tells the caller whether the log reached far enough.
    for (;;) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!root->GetNextRecord(&raw, &lsn)) return 0;
        if (raw == nullptr) return Fail(begun ? "Phys RowId not found" : "PseudoDelete not found");
        const uint32_t length = ByteIo::GetU16(raw + kLogRecordLengthOffset);
        const uint8_t op = raw[kLogRecordOpcodeOffset];
        const XactId xact{ByteIo::GetU32(raw + kLogRecordXactOffset), ByteIo::GetU16(raw + kLogRecordXactHighOffset)};
        if (!begun) {
            if (op != LOP_BEGIN_XACT || length < kBeginXactNameOffset) continue;
            if (ByteIo::GetU32(raw + kBeginXactSpidOffset) != spid) continue;
            if (ByteIo::GetU16(raw + kBeginXactNamePresentOffset) == 0) continue;
            // The length is in bytes of UTF-16: a probe's 16 characters take 32. A longer name is
            // cut at 64 bytes, 32 characters, and still cannot equal a probe's.
            uint32_t bytes = ByteIo::GetU16(raw + kBeginXactNameLengthOffset);
            if (bytes > 64) bytes = 64;
            if (kBeginXactNameOffset + bytes > length) continue;
            std::string name;
            for (uint32_t i = 0; i + 2 <= bytes; i += 2)
                name += static_cast<char>(ByteIo::GetU16(raw + kBeginXactNameOffset + i) & 0xFF);
            if (name != probeName) continue;
            probe = xact;
            begun = true;
            continue;
        }
        if (xact.low != probe.low || xact.high != probe.high) continue;
        if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) {
            *complete = 1;
            if (!result) return Fail("Phys RowId not found");
            return 1;
        }
        if (length < 48 || ByteIo::GetU32(raw + kRowObjectIdOffset) != m_objectId) continue;
        const uint8_t context = raw[kLogRecordContextOffset];
        // Deleting a row also logs the removal of its nonclustered index entries; these contexts
        // leave just the records of the row itself.
        if (context != LCX_HEAP && context != LCX_CLUSTERED && context != LCX_MARK_AS_GHOST) continue;
        const ROWID id{ByteIo::GetU32(raw + kRowLocatorOffset), ByteIo::GetU16(raw + kRowLocatorOffset + 4),
                       ByteIo::GetU16(raw + kRowLocatorOffset + 6)};
        // This LSN comes from inside the record and goes into m_chainLsn in place of the record's
        // own, so the chain does not begin with the probe's change.
        const LSN previous = ByteIo::GetLsn<LSN>(raw + 36);
        if (op == LOP_DELETE_ROWS) {
            uint16_t n = 0;
            const uint8_t* row = GetRawRecordRow(raw, &n);
            if (row == nullptr || n == 0) continue;
            // No row SQL Server keeps is longer than a page: a longer one is
            // a damaged record.
            if (n > kMaxRowImage) return Fail(kDamagedRowLength);
            const uint8_t type = GetRowType(row);
            if (type == Row::kForwardingStub) {
                // A forwarded heap row is removed in two places. The stub's place is kept apart,
                // and the search goes on for the row's own delete.
                m_stubRowId = id;
                continue;
            }
            if (type == Row::kIndex || type == Row::kGhostIndex) continue;
            std::memcpy(m_row, row, n);
            m_rowLength = n;
            m_rowId = id;
            m_chainLsn = previous;
            result = 1;
        } else if (op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS) {
            m_rowId = id;
            m_chainLsn = previous;
            int empty = 1;
            // A modify record holds no whole row, so the row is read from its page. The saved
            // value is put back afterwards, whatever ReadLiveRow leaves in m_chainLsn.
            const LSN chain = m_chainLsn;
            if (!ReadLiveRow(id, &empty) || empty) return 0;
            m_chainLsn = chain;
            result = 1;
        }
    }
}
