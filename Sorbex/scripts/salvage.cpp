/*
 * Turns the rows of a dropped or truncated table back into a script of INSERT statements, from
 * pages the server has released or from backup files. With a live server, a first pass over the
 * log finds the committed transaction and fills m_transaction, m_objectId, m_dropPosition and
 * m_expectedRows. A second pass over that transaction picks the records that free pages, and the
 * rows of each such page are written. The backup path skips the log and joins at WritePageRows.
 * The log steps share the one position of m_log, so their order matters.
 */
#include "scripts/salvage.h"

#include <cstring>

#include "ByteIo.h"
#include "CodePage.h"
#include "CvException.h"
#include "CvFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "log/StatusCallback.h"
#include "rows/column.h"
#include "scripts/dataset.h"
#include "scripts/inmemtable.h"
#include "rows/page.h"
#include "log/VlogDatabase.h"
#include "records/browse.h"
#include "rows/dbobject.h"
#include "events/ddlevent.h"
#include "records/filter.h"
#include "log/logblock.h"
#include "rows/modrow.h"
#include "rows/datarow.h"
#include "scripts/rollback.h"
#include "scripts/scriptblob.h"
#include "rows/blob.h"
#include "scripts/scriptstmt.h"
#include "log/vlog.h"
#include "DB.h"
#include "OdbcApi.h"

namespace {

constexpr size_t kMaxDatabaseNameChars = 255;
constexpr size_t kMaxTableNameChars = 255;
constexpr uint32_t kStatusKindScript = 3;
// A MODIFY_ROW in context PFS names the pages it frees: the PFS row offset
// of the first page's byte and the count of changed bytes, one a page.
constexpr uint32_t kPfsModifyOffset = 48;
constexpr uint32_t kPfsChangedBytes = 54;
// The first four bytes of a PFS row are its header, so the byte of the first page covered stands
// at row offset 4.
constexpr uint32_t kPfsRowHeader = 4;
// This page covers the pages from 0 on, so unlike the later PFS pages it is not the start of its
// own range.
constexpr uint32_t kFirstPfsPage = 1;
constexpr uint8_t kContextPfs = 11;

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

// The next record forward, the cancel flag polled first: 1 with a record,
// 1 with a null record at the end of the log, 0 on a failure.
int NextRecord(CVlog& log, const uint8_t** raw, LSN* lsn) {
    if (g_StatusCallback.CheckCancelled()) return Fail(kCancelled);
    *raw = nullptr;
    return log.GetNextRecord(raw, lsn);
}

bool SameXact(const XactId& a, const XactId& b) { return a.low == b.low && a.high == b.high; }

// Two names, letter case of the ASCII letters aside (as the server compares
// the names of its default collation).
bool SameName(const char16_t* a, const char16_t* b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    // The loop stops at the end of the shorter name, so both must end here: "Order" against
    // "Orders" leaves an s over and is no match.
    return *a == 0 && *b == 0;
}

// PositionLog takes an all-zero LSN to mean that the caller gave none.
bool IsZero(const LSN& lsn) { return lsn.vlfNum == 0 && lsn.blockNum == 0 && lsn.slotNum == 0; }

// A bigint value of a decoded row: its eight bytes, or the decimal text.
bool BigintValue(CDataRow& row, const char16_t* column, uint64_t* value) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int isNull = 0;
    // Only a non-null value of exactly eight bytes is accepted. Otherwise *value stays untouched
    // and ReadExpectedRows keeps the count it had.
    if (row.GetColumnRawByName(column, &bytes, &length, &isNull) && !isNull && bytes != nullptr && length == 8) {
        *value = ByteIo::GetU64(bytes);
        return true;
    }
    return false;
}

// A before value of a modification as its text gives it: "(0x" and eight
// bytes least significant first, or decimal digits.
bool BigintText(const char* text, uint64_t* value) {
    if (text == nullptr) return false;
    std::string digits;
    if (std::strncmp(text, "(0x", 3) == 0 || std::strncmp(text, "0x", 2) == 0) {
        // Eight bytes need 16 digits; fewer are refused, and digits past the sixteenth are not
        // looked at.
        if (!HexDigitsOfText(text, &digits) || digits.size() < 16) return false;
        uint64_t v = 0;
        // Going from the last byte to the first rebuilds the number: 0A 01 followed by six zero
        // bytes gives 0 for i = 7 to 2, then 0x01, then 0x010A, which is 266.
        for (int i = 7; i >= 0; --i) {
            const std::string byte = digits.substr(static_cast<size_t>(2 * i), 2);
            char* end = nullptr;
            const unsigned long b = std::strtoul(byte.c_str(), &end, 16);
            // strtoul stops at the first character that is not a hex digit, so the end pointer
            // must have reached the terminator.
            if (end == nullptr || *end != 0) return false;
            v = (v << 8) | b;
        }
        *value = v;
        return true;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // No digit at the start means no number; text behind the digits is ignored.
    if (end == text) return false;
    *value = v;
    return true;
}

}  // namespace

// The pointers are borrowed: the destructor frees none of them, so they must outlive this object.
// m_dataSet stays null here, which makes SalvageFromDataSet return 0.
CSalvage::CSalvage(IFileProxy* pageReader, DB* connection, const char* databaseName, CDBObject* dictionary,
                   CVlog* log, CColDescHash* columns)
    : m_pageReader(pageReader),
      m_connection(connection),
      m_databaseName(std::string(databaseName ? databaseName : "").substr(0, kMaxDatabaseNameChars)),
      m_dictionary(dictionary),
      m_log(log),
      m_columns(columns) {}

// m_dataSet is built from m_databaseName, so the class has to declare the name before the data
// set: C++ initialises members in the order of their declaration.
CSalvage::CSalvage(const char* databaseName, const char* const* backupFiles, uint32_t count, CDBObject* dictionary,
                   CColDescHash* columns, DB* connection)
    : m_connection(connection),
      m_databaseName(std::string(databaseName ? databaseName : "").substr(0, kMaxDatabaseNameChars)),
      m_dictionary(dictionary),
      m_columns(columns),
      m_dataSet(std::make_unique<CCorvSQLDataSet>(m_databaseName.c_str(), backupFiles, count)) {}

// The salvage methods close the script themselves only on success, so a call that failed halfway
// may leave it open until here.
CSalvage::~CSalvage() { m_script.Close(); }

// ---- Released pages of a dropped or truncated table -------------------------------

int CSalvage::PositionLog(const SYSTEMTIME* time, const LSN& lsn) {
    // An LSN wins over a time, and with neither the log is read from its beginning.
    if (!IsZero(lsn)) return m_log->SetPosition(lsn);
    if (time != nullptr && IsTimeSet(*time)) return m_log->SetTimePosition(*time);
    return m_log->Rewind();
}

int CSalvage::OpenSysTable(const char* name, const char* failure, MsSysTables::Entry* entry) {
    uint32_t id = 0;
    // The id found here is not used further; the lookup only makes sure that the dictionary knows
    // the system table before OpenTable fills the entry.
    if (m_dictionary == nullptr || !m_dictionary->FindObjectIdByName(AnsiToUtf16(name).c_str(), &id)) return Fail(failure);
    MsSysTables tables;
    if (tables.OpenTable(m_dictionary, m_columns, name, entry) < 0) return Fail(failure);
    return 1;
}

// Reads on from the current log position to the first deleted sysobjects row with the table's
// name. The end of the log returns 1 with *found at 0, which tells a missing table from a read
// failure.
int CSalvage::FindDroppedObjectId(const char16_t* tableName, uint32_t* objectId, int* found) {
    *objectId = 0;
    *found = 0;
    if (m_log == nullptr) return Fail("A Server connection is needed for this function");
    std::u16string name(tableName ? tableName : u"");
    const size_t dot = name.find(u'.');
    // Sysobjects rows hold the bare name, so "dbo.Orders" is cut behind the dot at index 3 to
    // "Orders"; a name with nothing after the dot is kept whole.
    if (dot != std::u16string::npos && dot + 1 < name.size()) name = name.substr(dot + 1);
    MsSysTables::Entry sysobjects;
    if (!OpenSysTable("sysobjects", "Failed to obtain object id for sysobjects table", &sysobjects)) return 0;
    for (;;) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!NextRecord(*m_log, &raw, &lsn)) return 0;
        if (raw == nullptr) return 1;
        if (RecordOpcode(raw) != LOP_DELETE_ROWS || RawRecordObjectId(raw) != static_cast<uint32_t>(sysobjects.objectId) ||
            !HasRowImage(raw))
            continue;
        SysObjectsRow row;
        if (DecodeSysObjectsRow(raw, *sysobjects.row, &row) < 0) continue;
        if (!SameName(row.name, name.c_str())) continue;
        *found = 1;
        // WriteReleasedPage compares page LSNs with this position to tell whether a page was
        // changed after the drop.
        m_dropPosition = lsn;
        m_objectId = static_cast<uint32_t>(row.id);
        if (m_dropEvent) m_dropEvent->IsTrigger(*m_log, raw, lsn);
        // Clearing the request removes what an earlier search left. Only the transaction id is
        // known at this point; FindTransEnd adds the rest.
        m_transaction = SEARCH_REQUEST{};
        m_transaction.key = RecordXactId(raw);
        *objectId = m_objectId;
        return 1;
    }
}

int CSalvage::FindDropTransaction(const char16_t* tableName) {
    uint32_t id = 0;
    int found = 0;
    if (!FindDroppedObjectId(tableName, &id, &found)) return 0;
    if (!found) return Fail("Drop table transaction not found");
    CSearch search;
    search.SetVlog(m_log);
    int eof = 0;
    if (!search.FindTransEnd(m_transaction, &eof)) return 0;
    // An aborted drop, or one whose end the log does not hold, is refused, since the pages may
    // still belong to the table.
    if (eof || m_transaction.endKind != LOP_COMMIT_XACT) return Fail("Drop Table transaction has not been committed");
    // The row count may be logged before the sysobjects delete, so reading restarts at the
    // transaction's begin.
    if (!m_log->SetPosition(m_transaction.beginLsn)) return 0;
    return ReadExpectedRows();
}

// Takes the row count from the table's sysindexes row as the drop deleted it. It needs the end LSN
// in m_transaction and the log at the begin; without such a row m_expectedRows stays as it was and
// the call still succeeds.
int CSalvage::ReadExpectedRows() {
    MsSysTables::Entry sysindexes;
    if (!OpenSysTable("sysindexes", "Failed to obtain object id for sysindexes table", &sysindexes)) return 0;
    for (;;) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!NextRecord(*m_log, &raw, &lsn)) return 0;
        if (raw == nullptr || CompareLsn(lsn, m_transaction.endLsn) >= 0) return 1;
        // Records of concurrent transactions are mixed in the log, so lying before the end LSN
        // does not make a record part of the drop.
        if (!SameXact(RecordXactId(raw), m_transaction.key)) continue;
        if (RecordOpcode(raw) != LOP_DELETE_ROWS || RawRecordObjectId(raw) != static_cast<uint32_t>(sysindexes.objectId) ||
            !HasRowImage(raw))
            continue;
        SysIndexesRow row;
        if (DecodeSysIndexesRow(raw, *sysindexes.row, &row) < 0 || static_cast<uint32_t>(row.id) != m_objectId) continue;
        // The rows are the count of the heap's or clustered index's row;
        // the text index's row (indid 255) counts none.
        if (row.indid != 0 && row.indid != 1) continue;
        uint64_t rows = 0;
        // rowcnt is read from the decoder, which still holds the row that DecodeSysIndexesRow has
        // just decoded, so this has to come after that call.
        if (BigintValue(*sysindexes.row, u"rowcnt", &rows)) m_expectedRows = rows;
    }
}

// The event has to be set up before FindDropTransaction, which leads to the sysobjects record
// being handed to it, and Analyze has to wait until that has happened.
int CSalvage::AnalyzeDrop(const char16_t* tableName) {
    m_dropEvent = std::make_unique<MsDropTableEvent>();
    if (m_dropEvent->Init(m_dictionary, m_columns) < 0 || !m_dropEvent->NewDropIndexEvent()) return 0;
    if (!FindDropTransaction(tableName)) return 0;
    if (m_dropEvent->Analyze() < 0) return Fail("Failed to analyze drop table event");
    // When the dictionary no longer knows the id, the columns and key are rebuilt from what the
    // event found in the log.
    if (m_dictionary->IsKnownObject(m_objectId)) return 1;
    return MakeDroppedDescriptors(tableName);
}

// The columns are added before BuildLayout works on them, and the table is then entered in the
// dictionary, because WriteReleasedPage refuses an id that the dictionary does not know.
int CSalvage::MakeDroppedDescriptors(const char16_t* tableName) {
    CColumnDesc* desc = nullptr;
    if (!m_columns->AddColumnDesc(m_objectId, &desc) || desc == nullptr) return 0;
    for (int32_t i = 0;; ++i) {
        CColumn definition;
        int32_t end = 0;
        if (!m_dropEvent->GetColumnDef(i, &definition, &end)) return 0;
        if (end || !desc->AddColumnInfo(definition)) break;
    }
    if (!desc->BuildLayout(0)) return 0;
    if (!m_dictionary->AddObject(tableName, m_objectId)) return 0;
    if (m_dropEvent->IsClusteredIndexFound()) {
        const MsDropIndexEvent* index = m_dropEvent->GetDropIndexEvent();
        const uint32_t count = static_cast<uint32_t>(index->GetKeyCount());
        // Each key column takes four bytes, its number in the first two and zeros in the others,
        // with one spare entry at the end. Keys on columns 3 and 1 give 12 bytes, with 3 at byte 0
        // and 1 at byte 4.
        std::vector<uint8_t> keys(4 * static_cast<size_t>(count) + 4, 0);
        for (uint32_t k = 0; k < count; ++k) ByteIo::PutU16(keys.data() + 4 * k, static_cast<uint16_t>(index->GetKeys()[k]));
        if (!desc->SetClusteredKey(count, static_cast<uint32_t>(index->GetStatus()), keys.data())) return 0;
    }
    return 1;
}

// Goes through the TRUNCTAB transactions from the current log position until one names tableId,
// then requires its commit. Unlike FindDroppedObjectId, it treats the end of the log as an error.
int CSalvage::FindTruncateTransaction(uint32_t tableId) {
    MsSysTables::Entry sysindexes;
    if (!OpenSysTable("sysindexes", "Failed to obtain object id for sysindexes table", &sysindexes)) return 0;
    for (;;) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!NextRecord(*m_log, &raw, &lsn)) return 0;
        if (raw == nullptr) return Fail("TRUNCATE transaction not found");
        if (RecordOpcode(raw) != LOP_BEGIN_XACT) continue;
        CTdesc desc;
        std::memset(&desc, 0, sizeof desc);
        CopyBeginXact(raw, lsn, &desc);
        if (!ColumnNameIs(desc.name, "TRUNCTAB")) continue;
        const XactId xact = RecordXactId(raw);
        int yes = 0;
        if (!ExamineTruncate(xact, tableId, sysindexes, &yes)) return 0;
        if (!yes) continue;
        m_transaction = SEARCH_REQUEST{};
        m_transaction.key = xact;
        m_transaction.beginLsn = lsn;
        CSearch search;
        search.SetVlog(m_log);
        int eof = 0;
        if (!search.FindTransEnd(m_transaction, &eof)) return 0;
        if (eof || m_transaction.endKind != LOP_COMMIT_XACT)
            return Fail("TRUNCATE Table transaction has not been committed");
        // Set again so that it is the LSN of the BEGIN_XACT record whatever FindTransEnd left in
        // the request.
        m_transaction.beginLsn = lsn;
        // A truncate deletes no sysobjects row, so its commit serves as the position that page
        // LSNs are compared with.
        m_dropPosition = m_transaction.endLsn;
        m_objectId = tableId;
        return 1;
    }
}

// From a TRUNCTAB transaction's BEGIN_XACT: its end (no) or its first
// sysindexes modification whose first changed column is rowcnt, whose key
// names the table (yes) and whose before value is the expected rows. The
// log is left after the record that ended the examination.
int CSalvage::ExamineTruncate(const XactId& xact, uint32_t tableId, const MsSysTables::Entry& sysindexes, int* yes) {
    *yes = 0;
    for (;;) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!NextRecord(*m_log, &raw, &lsn)) return 0;
        if (raw == nullptr) return 1;
        const uint8_t op = RecordOpcode(raw);
        const bool own = SameXact(RecordXactId(raw), xact);
        // Without the ownership test the end of another transaction would stop the examination
        // early.
        if ((op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) && own) return 1;
        if (op != LOP_MODIFY_ROW || RawRecordObjectId(raw) != static_cast<uint32_t>(sysindexes.objectId)) continue;
        LOGREC_HDR record;
        BuildLogRecord(lsn, raw, &record, nullptr);
        CModRow& mod = *sysindexes.mod;
        if (!mod.Decode(record)) return 0;
        const char16_t* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        int end = 0;
        if (!mod.GetNextModifyData(&name, &before, &after, &end)) return 0;
        if (end || !ColumnNameIs(name, "rowcnt")) continue;
        uint64_t rows = 0;
        if (BigintText(before, &rows)) m_expectedRows = rows;
        const CColumnDesc* desc = sysindexes.row->GetDesc();
        const uint32_t keys = desc != nullptr ? desc->GetKeyColCnt() : 0;
        for (uint32_t k = 0; k < keys; ++k) {
            const char* value = nullptr;
            int keyEnd = 0;
            if (!mod.GetNextKeyData(&name, &value, &keyEnd)) return 0;
            if (keyEnd) break;
            if (ColumnNameIs(name, "id") && value != nullptr &&
                std::strtoul(value, nullptr, 10) == static_cast<unsigned long>(tableId)) {
                *yes = 1;
                return 1;
            }
        }
        // The first rowcnt change settles the matter: a key with another id leaves *yes at 0.
        return 1;
    }
}

int CSalvage::PositionAtDrop(const SYSTEMTIME* time, const LSN& lsn, const char16_t* tableName, uint32_t tableId,
                             int dropFlag, int32_t* expectedRows, LSN* endLsn, uint32_t* objectId) {
    // The outputs are cleared before anything can fail, so a failed call leaves no old numbers
    // with the caller.
    if (expectedRows) *expectedRows = 0;
    if (endLsn) *endLsn = LSN{};
    if (objectId) *objectId = 0;
    if (m_log == nullptr) return Fail("A Server connection is needed for this function");
    m_expectedRows = 0;
    if (!PositionLog(time, lsn)) return 0;
    // A dropped table is looked up by name, a truncated one by its id, which a truncate leaves
    // unchanged.
    if (dropFlag) {
        if (!AnalyzeDrop(tableName)) return 0;
    } else if (!FindTruncateTransaction(tableId)) {
        return 0;
    }
    // Only the low 32 bits are handed out, while m_expectedRows keeps the whole count: 4294967301
    // would be reported as 5.
    if (expectedRows) *expectedRows = static_cast<int32_t>(m_expectedRows & 0xFFFFFFFFu);
    if (endLsn) *endLsn = m_dropPosition;
    if (objectId) *objectId = m_objectId;
    return 1;
}

// Needs the event that AnalyzeDrop makes, so PositionAtDrop with dropFlag or SalvageTable in mode
// 1 must have run first; without it the error text is set and null returned.
const char16_t* CSalvage::GetDropTableUndoSql() {
    const char16_t* text = nullptr;
    if (!m_dropEvent || m_dropEvent->GetUndoSql(&text) < 1) {
        SbxSetLastErrorMsg("Failed to get UnsoSql for drop table.");
        return nullptr;
    }
    return text;
}

int CSalvage::WriteDropTableUndoSql() {
    const char16_t* text = nullptr;
    if (!m_dropEvent || m_dropEvent->GetUndoSql(&text) < 1) return Fail("Failed to get UnsoSql for drop table.");
    if (text == nullptr) return 1;
    // The statement is one line; a name in it with a line break would add
    // lines (a batch of its own behind a "GO") to the script.
    if (HasControlCharacter(text, std::char_traits<char16_t>::length(text)))
        return Fail("The dropped table's definition holds a name with a line break or another control character, "
                    "which a script cannot write");
    return m_script.WriteLine(text);
}

// The statements name the table as the dictionary does, each part quoted;
// the given name when the dictionary does not know the id.
int CSalvage::SetTableName(uint32_t objectId, const char16_t* given) {
    char type = 0;
    int found = 0;
    const char16_t* name = m_dictionary != nullptr ? m_dictionary->GetObjectName(objectId, &type, &found) : nullptr;
    const char16_t* chosen = found && name != nullptr ? name : given;
    // The quoted name is shared by the INSERT and identity_insert lines, so a refused name stops
    // the salvage before the first of them is written.
    if (!CheckScriptName(chosen, "table")) return 0;
    m_tableName = QuoteDictionaryName(chosen);
    return 1;
}

// Mode 1 salvages a dropped table by name, any other mode a truncated one by tableId. Both counts
// are handed out only after the script has closed without an error, so they stay 0 on failure.
int CSalvage::SalvageTable(const char* scriptFile, const SYSTEMTIME* time, const LSN& lsn, const char16_t* tableName,
                           uint32_t tableId, int mode, int stopOnError, int blobs, int32_t* expectedRows,
                           int32_t* rowsWritten) {
    if (expectedRows) *expectedRows = 0;
    if (rowsWritten) *rowsWritten = 0;
    if (m_log == nullptr || m_connection == nullptr || m_pageReader == nullptr)
        return Fail("A Server connection is needed for this function");
    m_stopOnError = stopOnError;
    m_blobs = blobs;
    m_rowsWritten = 0;
    m_expectedRows = 0;
    if (!PositionLog(time, lsn)) return 0;
    // The server writes the pages in hand to disk first, so that the
    // released pages are read as they were left.
    {
        DB& db = *m_connection;
        SQLHSTMT h = db.hstmt[0];
        // The statement handle belongs to the shared connection, and a cursor still open on it
        // would make SQLExecDirect fail.
        SQLFreeStmt(h, SQL_CLOSE);
        const std::string statement = "use " + SqlIdentifier(m_databaseName) + "; checkpoint";
        const bool ok = db.SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h);
        while (ok && SQLMoreResults(h) == SQL_SUCCESS) {
        }
        // Logged before the handle is closed, because a later ODBC call on it discards the
        // diagnostics.
        if (!ok) db.LogError(__FILE__, __LINE__);
        SQLFreeStmt(h, SQL_CLOSE);
        if (!ok) return 0;
    }
    if (!OpenScript(scriptFile)) return 0;
    const std::u16string given(tableName ? tableName : u"");
    if (mode == 1) {
        if (!AnalyzeDrop(given.c_str())) return 0;
        if (!WriteDropTableUndoSql()) return 0;
    } else {
        m_objectId = tableId;
    }
    CColumnDesc* desc = nullptr;
    // For a dropped table this has to follow AnalyzeDrop, which adds the descriptor when the
    // dictionary does not know the id.
    if (m_columns == nullptr || !m_columns->GetColumnDesc(m_objectId, &desc) || desc == nullptr) return 0;
    if (!SetTableName(m_objectId, given.c_str())) return 0;
    const bool identity = desc->HasIdentity() != 0;
    if (identity && !WriteLine(u"set identity_insert " + m_tableName + u" on")) return 0;
    // The search starts where PositionLog left the log, as no earlier step in this mode reads
    // records.
    if (mode != 1 && !FindTruncateTransaction(m_objectId)) return 0;
    // The search for the end has moved the log on, while the page releases lie between begin and
    // end, so the second pass goes back to the begin.
    if (!m_log->SetPosition(m_transaction.beginLsn)) return 0;
    if (!WriteReleasedPages()) return 0;
    // SQL Server allows identity_insert for one table at a time in a session, so leaving it on
    // would block another table's script.
    if (identity && !WriteLine(u"set identity_insert " + m_tableName + u" off")) return 0;
    if (m_script.Close() != 1) return 0;
    if (expectedRows) *expectedRows = static_cast<int32_t>(m_expectedRows & 0xFFFFFFFFu);
    if (rowsWritten) *rowsWritten = static_cast<int32_t>(m_rowsWritten);
    return 1;
}

int CSalvage::WriteReleasedPages() {
    CColumnDesc* desc = nullptr;
    if (!m_columns->GetColumnDesc(m_objectId, &desc) || desc == nullptr) return 0;
    // A table with text, ntext or image columns gets its values from the
    // released text pages through the BLOB work table of this connection.
    if (m_blobs && desc->HasBlob() && !OpenBlobTable(m_pageReader)) return 0;
    g_StatusCallback.Reset();
    g_StatusCallback.Current().kind = kStatusKindScript;
    g_StatusCallback.Current().recordCount = 0;
    m_rowsWritten = 0;
    // One buffer serves the whole run and each page read overwrites it, so no pointer into it may
    // be kept from page to page.
    m_page.assign(Page::kSize, 0);
    const int ok = WriteReleasedRows(*desc);
    // CloseBlobTable has to stand first: behind "ok &&" it would be skipped after a failure and
    // the work table would remain.
    return CloseBlobTable() && ok;
}

int CSalvage::OpenBlobTable(IFileProxy* pageReader) {
    if (m_connection == nullptr) return Fail("A Server connection is needed for this function");
    m_scriptBlob = std::make_unique<CScriptBlob>(m_connection, kBlobWorkTableBase);
    if (!m_scriptBlob->CreateTable()) {
        // Without the reset, CloseBlobTable would go on to drop a table whose creation failed.
        m_scriptBlob.reset();
        return 0;
    }
    // The reader gets m_objectId at construction, so the table's id must be settled before this
    // call.
    m_blobReader = std::make_unique<CSalvageBlob>(pageReader, m_objectId);
    m_blobReader->SetNext(m_scriptBlob.get(), false);
    return 1;
}

int CSalvage::CloseBlobTable() {
    // The reader was given a pointer to m_scriptBlob, so it is released before its target.
    m_blobReader.reset();
    // No work table counts as success, so callers may close without asking whether one was opened.
    if (!m_scriptBlob) return 1;
    const int dropped = m_scriptBlob->DropTable();
    m_scriptBlob.reset();
    return dropped;
}

int CSalvage::WriteReleasedRows(const CColumnDesc& desc) {
    for (;;) {
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!NextRecord(*m_log, &raw, &lsn)) return 0;
        if (raw == nullptr || CompareLsn(lsn, m_transaction.endLsn) >= 0) return 1;
        if (RecordOpcode(raw) != LOP_MODIFY_ROW || raw[kLogRecordContextOffset] != kContextPfs) continue;
        if (!SameXact(RecordXactId(raw), m_transaction.key)) continue;
        // The count is read from bytes 54 and 55, so a record shorter than 56 bytes would be read
        // past its end.
        if (RecordLength(raw) < kPfsChangedBytes + 2) continue;
        const uint32_t pfsPage = ByteIo::GetU32(raw + kRowLocatorOffset);
        const uint16_t file = ByteIo::GetU16(raw + kRowLocatorOffset + 4);
        // With PFS page 1, offset 104 and count 8, the pages are 0 + 104 - 4 = 100 up to 107. With
        // PFS page 8088, offset 12 and count 1, it is page 8096.
        const uint32_t base = pfsPage == kFirstPfsPage ? 0 : pfsPage;
        const uint32_t offset = ByteIo::GetU16(raw + kPfsModifyOffset);
        const uint32_t count = ByteIo::GetU16(raw + kPfsChangedBytes);
        // An offset inside the row header names no page, and with base 0 the subtraction would
        // wrap below zero.
        if (offset < kPfsRowHeader) continue;
        for (uint32_t i = 0; i < count; ++i)
            if (!WriteReleasedPage(file, base + offset - kPfsRowHeader + i, desc)) return 0;
    }
}

int CSalvage::WriteReleasedPage(uint16_t file, uint32_t pageNumber, const CColumnDesc& desc) {
    uint32_t got = 0;
    // The page number is widened before the multiplication: with 8192-byte pages, page 524288
    // starts at 4294967296, which 32 bits cannot hold.
    if (!m_pageReader->ReadDataFile(file, static_cast<uint64_t>(pageNumber) * Page::kSize, Page::kSize, m_page.data(),
                                    &got))
        return 0;
    // Nothing read means that the file has no such page now, which is passed over; a partly read
    // page is an error.
    if (got == 0) return 1;
    if (got < Page::kSize) return Fail("received less than a SQL page size");
    if (CheckTornPage(m_page.data())) return Fail("torn page detected");
    if (!m_dictionary->IsKnownObject(m_objectId)) return Fail("TableId not found in the hash table");
    const BYTE* page = m_page.data();
    const bool own = ByteIo::GetU32(page + Page::kObjectIdOffset) == m_objectId;
    // A page that still carries the table's id but is no data page, such as an index or text page,
    // has no rows to script.
    if (own && page[Page::kTypeOffset] != Page::kPageTypeData) return 1;
    const LSN pageLsn = ByteIo::GetLsn<LSN>(page + Page::kPageLsnOffset);
    // A page that is still the table's and was last changed no later than the drop is read by its
    // slot count. With the drop at 30:100:5, page LSN 30:80:2 is read that way, while 30:120:1 is
    // scanned for leftover rows.
    const bool scan = !own || CompareLsn(pageLsn, m_dropPosition) > 0;
    return WritePageRows(page, desc, scan);
}

// The byte order mark must be the first thing in the file, so lines may be written only after this
// call.
int CSalvage::OpenScript(const char* scriptFile) {
    if (!m_script.Open(scriptFile)) return 0;
    return m_script.WriteBom();
}

int CSalvage::WriteLine(const std::u16string& text) { return m_script.WriteLine(text.c_str()); }

int CSalvage::SalvageFromDataSet(const char* scriptFile, const char16_t* tableName, int stopOnError, int blobs,
                                 int32_t* rowsWritten) {
    if (rowsWritten) *rowsWritten = 0;
    if (!m_dataSet) return 0;
    m_stopOnError = stopOnError;
    m_blobs = blobs;
    m_rowsWritten = 0;
    if (!OpenScript(scriptFile)) return 0;
    std::u16string wide(tableName ? tableName : u"");
    if (wide.size() > kMaxTableNameChars) wide.resize(kMaxTableNameChars);
    try {
        CCorvInMemTable table(Utf16ToAnsi(wide).c_str(), m_dataSet.get(), m_columns);
        const CColumnDesc* desc = table.GetColumnDesc();
        // Without a descriptor no row is written, yet the call succeeds with a count of 0.
        if (desc != nullptr) {
            m_objectId = table.GetObjectId();
            // The backups' name goes into the script as an identifier.
            if (!CheckScriptName(wide.c_str(), "table")) return 0;
            m_tableName = QuoteIdentifier(wide.c_str());
            // Text, ntext and image values are read from the backups' text
            // pages into the BLOB work table of the connection.
            if (m_blobs && desc->HasBlob()) {
                // Lets the BLOB reader fetch pages from the backups through the same interface it
                // uses for the data files.
                m_dataSetReader = std::make_unique<CDataSetPageReader>(*m_dataSet);
                if (!OpenBlobTable(m_dataSetReader.get())) return 0;
            }
            int ok = 0;
            try {
                ok = WriteDataSetRows(table, *desc);
            } catch (const CvAppException&) {
                // The work table has to go on this way out too; the rethrow then reaches the outer
                // handler, which records the message.
                CloseBlobTable();
                throw;
            }
            if (!CloseBlobTable() || !ok) return 0;
        }
    } catch (const CvAppException& e) {
        SbxSetLastErrorMsg(e.GetMessage());
        return 0;
    }
    if (m_script.Close() != 1) return 0;
    if (rowsWritten) *rowsWritten = static_cast<int32_t>(m_rowsWritten);
    return 1;
}

int CSalvage::WriteDataSetRows(CCorvInMemTable& table, const CColumnDesc& desc) {
    // Rows keep their identity values, which the server takes only while
    // identity_insert is on.
    const bool identity = desc.HasIdentity() != 0;
    if (identity && !WriteLine(u"set identity_insert " + m_tableName + u" on")) return 0;
    g_StatusCallback.Reset();
    g_StatusCallback.Current().kind = kStatusKindScript;
    g_StatusCallback.Current().recordCount = 0;
    PageId id{};
    BYTE* page = nullptr;
    int end = 0;
    for (table.GetFirstPage(&id, &page, &end); !end; table.GetNextPage(&id, &page, &end)) {
        if (!WritePageRows(page, desc, false)) return 0;
    }
    return !identity || WriteLine(u"set identity_insert " + m_tableName + u" off");
}

namespace {

// Whether the bytes behind a row's null bitmap are a variable part: a count
// of 1 up to the table's variable columns, then end offsets that rise from
// the offset array's end and stay within the bytes available. SQL Server
// stores the variable columns up to the last one that is not NULL, so a
// whole row may hold fewer than the table has.
bool HoldsVariablePart(const BYTE* row, uint32_t available, uint32_t tableVarColumns) {
    // With a fixed end of 12 and 5 columns, the bitmap takes (5 + 7) / 8 = 1 byte and the part
    // starts at 15. Two variable columns put the end of the offset array at 15 + 2 + 4 = 21, so
    // ends of 30 and 30 pass, the second value being empty, while a first end of 20 fails.
    const uint32_t count = GetVarColumnCount(row, available);
    if (count == 0 || count > tableVarColumns) return false;
    const uint32_t fixedEnd = ByteIo::GetU16(row + Row::kFixedEndOffset);
    const uint32_t bitmap = (ByteIo::GetU16(row + fixedEnd) + 7u) / 8u;
    const uint32_t at = fixedEnd + 2 + bitmap;
    uint32_t previous = at + 2 + 2 * count;
    if (previous > available) return false;
    for (uint32_t i = 0; i < count; ++i) {
        // The out-of-row mark shares the word with the end offset and must be masked off, or the
        // end would seem to lie beyond the row.
        const uint32_t end = ByteIo::GetU16(row + at + 2 + 2 * i) & ~static_cast<uint32_t>(Row::kVarColumnOutOfRow);
        if (end < previous || end > available) return false;
        previous = end;
    }
    return true;
}

}  // namespace

// The result points either into the page or into m_row, which the next call overwrites, so a row
// must be finished with before the next is asked for.
const BYTE* CSalvage::ScannedRow(const BYTE* page, uint32_t offset, const CColumnDesc& desc) {
    const BYTE* row = page + offset;
    if (row[Row::kStatusAOffset] != 0) return row;
    // A cleared status byte: every data row has a null bitmap, and a
    // variable part when its bytes hold one.
    const uint32_t available = Page::kSize - offset;
    m_row.assign(row, row + available);
    // Both bits are set for the probe, and the variable one is taken off again when the bytes do
    // not bear it out. The change is made in the copy, so the page stays as read.
    m_row[Row::kStatusAOffset] = Row::kHasNullBitmap | Row::kHasVarColumns;
    if (desc.GetVarColCnt() == 0 || !HoldsVariablePart(m_row.data(), available, desc.GetVarColCnt()))
        m_row[Row::kStatusAOffset] = Row::kHasNullBitmap;
    return m_row.data();
}

// Without scan, the page's slot count says how many rows to read. With scan, that count is 0 and
// the old slot entries left at the page's end are tried one after another, each checked before
// use.
int CSalvage::WritePageRows(const BYTE* page, const CColumnDesc& desc, bool scan) {
    if (page[Page::kTypeOffset] != Page::kPageTypeData) return 1;
    const uint16_t slotCount = ByteIo::GetU16(page + Page::kSlotCountOffset);
    uint32_t slots = slotCount;
    if (scan) {
        // A released page that still has slots was taken by another object.
        if (slotCount != 0) return 1;
        const uint32_t freeData = ByteIo::GetU16(page + Page::kFreeDataOffset);
        // The space between the free data offset and the page's end is the most the old slots can
        // fill: at offset 8000 that is (8192 - 8000) / 2 = 96 entries.
        slots = freeData < Page::kSize ? (Page::kSize - freeData) / 2 : 0;
    }
    // The slot array lies at the page's end, below the data.
    if (slots > Page::kSize / 2) slots = Page::kSize / 2;
    uint32_t previousOffset = 0;
    for (uint32_t i = 0; i < slots; ++i) {
        // Slots are two bytes each and run downwards from the page's end, so the limit on slots
        // also keeps this read inside the page.
        const uint32_t offset = ByteIo::GetU16(page + Page::kSlotArrayEnd - 2 * i);
        if (offset == 0) continue;
        if (offset > Page::kMaxRowOffset) {
            // In a scan an impossible offset means that the leftover slots have ended; with a
            // known slot count only this entry is passed over.
            if (scan) return 1;
            continue;
        }
        if (scan && !CheckRowAtOffset(page, offset, static_cast<uint16_t>(desc.GetColCnt()))) return 1;
        const BYTE* row = scan ? ScannedRow(page, offset, desc) : page + offset;
        const uint32_t length = GetRowLength(row, Page::kSize - offset);
        const uint8_t type = GetRowType(row);
        // Neighbouring slots with one offset would script a row twice: of 96, 96 and 180, the
        // second 96 is passed over.
        const bool same = offset == previousOffset;
        previousOffset = offset;
        // Forwarding stubs are left out because the row itself is stored as a forwarded record
        // elsewhere and is scripted from there.
        if (length == 0 || (type != Row::kPrimary && type != Row::kForwarded) || same) continue;
        CScriptStmt statement(row, length, &desc);
        const char16_t* text = nullptr;
        // The row's BLOB fragments go to the work table under the number of
        // the statement it becomes.
        CBlob* blobs = m_blobReader.get();
        const uint32_t rid = m_rowsWritten + 1;
        if (blobs != nullptr) blobs->SetRid(rid);
        // A row passed over leaves no fragments behind for the next row,
        // which gets its number.
        auto dropFragments = [&]() { return blobs == nullptr || !m_scriptBlob || m_scriptBlob->DeleteFragments(rid); };
        // A row that cannot be built ends the run only with m_stopOnError; otherwise it is skipped
        // without being counted.
        if (!statement.BuildInsert(blobs, m_tableName.c_str(), 1, &text)) {
            if (m_stopOnError || !dropFragments()) return 0;
            continue;
        }
        // An empty text writes nothing and counts as nothing: the count is
        // of the statements in the script.
        if (text == nullptr || text[0] == u'\0') {
            if (!dropFragments()) return 0;
            continue;
        }
        if (blobs != nullptr && statement.BlobValuesPending()) {
            // A row whose BLOB batches fail is passed over as any other
            // failed row.
            const int written = statement.WriteInsertWithBlobs(m_script, text, m_tableName.c_str(), blobs);
            // The fragments are dropped whether or not the row was written, and failing to drop
            // them ends the run even without m_stopOnError.
            if (!dropFragments() || (!written && m_stopOnError)) return 0;
            if (!written) continue;
        } else if (!m_script.WriteLine(text)) {
            return 0;
        }
        // Counted only once the statement is in the script, so after 7 written rows the next takes
        // number 8, and keeps offering 8 until a row succeeds.
        ++m_rowsWritten;
        ++g_StatusCallback.Current().recordCount;
        g_StatusCallback.Report();
    }
    return 1;
}
