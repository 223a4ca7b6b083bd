// The redo direction of the script writer: committed row changes replayed
// in log order into a script that repeats them on another copy of the
// database, and a table's rows loaded from full database backups with the
// log after them replayed onto them. A redo work row "I" holds the row
// after the replayed changes (data) and the row as the target database
// still has it (base).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "ByteIo.h"
#include "CvFormat.h"
#include "DB.h"
#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "log/MtfFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "log/StatusCallback.h"
#include "log/SqlDateTime.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "records/browse.h"
#include "rows/column.h"
#include "rows/dbobject.h"
#include "events/ddlevent.h"
#include "records/filter.h"
#include "log/logblock.h"
#include "rows/page.h"
#include "history/reconstruct.h"
#include "scripts/rollback.h"
#include "scripts/rollforwardahead.h"
#include "history/rowrev.h"
#include "scripts/scriptblob.h"
#include "scripts/scriptstmt.h"
#include "records/transdesc.h"
#include "log/vlog.h"
#include "log/vlogmtf.h"

namespace {

// Handle 4 of the main connection keeps the prepared redo update between records. Nothing else may
// prepare a statement on it, since m_redoPrepared would go on claiming that the update is there.
constexpr int kRedoStatement = 4;
constexpr uint32_t kImageBytes = 65536;
// Indexes into m_images, in the order the header gives for it. FindWorkRow fills these buffers, so
// what they hold belongs to the latest lookup and the next one overwrites it.
enum Image { kData = 0, kBase = 1, kPrev = 2 };
// Index status bits of statistics-only and hypothetical indexes.
constexpr int32_t kStatisticsIndex = 0x800000;
constexpr int32_t kHypotheticalIndex = 0x20;
// SQL Server gives index id 1 to a table's clustered index, the one kind of index that changes how
// work rows are keyed here.
constexpr int32_t kClusteredIndexId = 1;

int Fail(const char* text) {
    SbxSetLastErrorMsg(text);
    return 0;
}

// An all-zero LSN means "none given": Rollforward treats it like a null pointer, and its
// start-time search uses it for "no record found".
bool IsZeroLsn(const LSN& l) { return l.vlfNum == 0 && l.blockNum == 0 && l.slotNum == 0; }

// True when work rows of the table are located by the hash of their key text, false when by file,
// page and slot. Both the key count and the key array must be there.
bool IsClustered(const CColumnDesc* desc) { return desc->GetKeyColCnt() != 0 && desc->GetKeyDesc() != nullptr; }

// The time a BEGIN_XACT, COMMIT_XACT or END_CKPT record carries; false for
// other records and records without one.
bool TimeOfRecord(const uint8_t* raw, SYSTEMTIME* time) {
    const uint8_t op = RecordOpcode(raw);
    if (op != LOP_BEGIN_XACT && op != LOP_COMMIT_XACT && op != LOP_END_CKPT) return false;
    uint8_t dateTime[kSqlDateTimeSize];
    // A BEGIN_XACT keeps its time at another offset than the two other record kinds, so the opcode
    // has to be settled before the time is read.
    if (!RecordDateTime(raw, op == LOP_BEGIN_XACT ? kBeginXactTimeOffset : kLogRecordTimeOffset, dateTime))
        return false;
    DateTimeToSystemTime(dateTime, time);
    return IsTimeSet(*time);
}

// The begin LSN is the part of the entry that matters later: Rollforward copies it into each data
// record of the transaction for the BLOB readers.
CTdesc Committed(const LSN& begin) {
    CTdesc d = EmptyTdesc();
    d.state = kTdescCommitted;
    d.beginLsn = begin;
    return d;
}

}  // namespace

// Parameters 2 to 6 are bound once, to m_bound and m_boundRid, so RedoUpdate just fills those
// members before it executes. Their order follows the statement text, where the file comes before
// the page. Parameter 1, the row image, stays unbound here because its buffer and length differ
// with each row.
int CRollback::PrepareRedoUpdate() {
    if (m_redoPrepared) return 1;
    SQLHSTMT h = m_db->hstmt[kRedoStatement];
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    const std::string update = CvFormat(
        "update %s set type = 'I', data = ? where TableId = ? and filenum = ? and pagenum = ? and slot = ? and Rid = ?",
        m_workTable.c_str());
    if (!m_db->SQLSuccess(SQLPrepare(h, SqlText(update.c_str()), SQL_NTS), h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_bound.objectId, 0, nullptr), h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 3, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0, &m_bound.file, 0, nullptr), h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 4, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_bound.page, 0, nullptr), h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 5, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0, &m_bound.slot, 0, nullptr), h) ||
        !m_db->SQLSuccess(
            SQLBindParameter(h, 6, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &m_boundRid, 0, nullptr), h))
        return ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
    m_redoPrepared = true;
    return 1;
}

// Stores a new image in an existing work row and makes it an "I" row, which also turns a "D" row
// back into data. The base column is not in the statement, so the work row still knows what the
// target database holds.
int CRollback::RedoUpdate(const WorkRowLocator& locator, int32_t rid, const uint8_t* data, uint32_t length) {
    SQLHSTMT h = m_db->hstmt[kRedoStatement];
    SQLFreeStmt(h, SQL_CLOSE);
    m_bound = locator;
    m_boundRid = rid;
    // An image of length 0 is stored as NULL. The indicator says so, and the column size of 1 and
    // this placeholder byte merely give the bind something valid to point at.
    static uint8_t empty = 0;
    SQLLEN indicator = length == 0 ? SQL_NULL_DATA : static_cast<SQLLEN>(length);
    // ODBC reads the buffer and the indicator when the statement executes, not when they are
    // bound. The indicator is a local variable, so the bind has to be repeated in each call and
    // the execute has to follow before the function returns.
    if (!m_db->SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                                           length != 0 ? length : 1, 0,
                                           length != 0 ? const_cast<uint8_t*>(data) : &empty,
                                           static_cast<SQLLEN>(length), &indicator),
                          h) ||
        !m_db->SQLSuccess(SQLExecute(h), h))
        return ScriptOdbcFailure(*m_db, __FILE__, __LINE__);
    SQLFreeStmt(h, SQL_CLOSE);
    return 1;
}

int CRollback::WriteScriptText(const char16_t* text) { return m_script.WriteLine(text); }

// Decides whether DDL on a table goes into the script. A table missing from the dictionary depends
// on createUnknownTables alone, without asking the filter; a known one passes when there is no
// filter or the filter selects it.
bool CRollback::PassesTable(uint32_t objectId, bool* known) {
    *known = m_dictionary != nullptr && m_dictionary->IsKnownObject(objectId);
    if (!*known) return m_createUnknown != 0;
    return m_filter == nullptr || m_filter->IsTableSelected(static_cast<int32_t>(objectId));
}

// The commit look-ahead: whether the data record's transaction committed,
// reading ahead of the main scan once per transaction. The aborted
// transactions met join the skip table, the committed ones the committed
// table.
int CRollback::LookAhead(const LOGREC_HDR& record, bool* committed) {
    *committed = false;
    // An earlier look-ahead may have gone past this transaction's commit already, so the table is
    // asked before anything more is read.
    if (m_committed->Lookup(record.xactId) != nullptr) {
        *committed = true;
        return 1;
    }
    // Once the look-ahead has met the end of the log, a transaction absent from the committed
    // table has no commit in it and counts as uncommitted. A zero transaction id belongs to no
    // transaction and gets the same answer.
    if (m_lookAheadEnd || (record.xactId.low == 0 && record.xactId.high == 0)) return 1;
    uint8_t end = 0;
    // End records of other transactions met on the way are kept too. If transaction 5 is looked up
    // and the commit of 7 comes first, 7 is in the table when its own rows arrive and needs no
    // reading.
    const auto seen = [&](uint8_t op, const XactId& xact, const uint8_t* raw, const LSN&) {
        return op == LOP_ABORT_XACT ? m_skip->Insert(xact, EmptyTdesc())
                                    : m_committed->Insert(xact, Committed(LsnAt(raw + kEndXactBeginLsnOffset)));
    };
    // If the log ends before the transaction does, end stays 0, which is no commit opcode, and the
    // caller drops the record.
    if (!LookAheadToEnd(*m_lookAhead, record.lsn, record.xactId, true, seen, &m_lookAheadEnd, &end)) return 0;
    *committed = end == LOP_COMMIT_XACT;
    return 1;
}

namespace {

// A CREATE TABLE or CREATE INDEX text is one line; a name in it with a
// line break would add lines (a batch of its own behind a "GO") to the
// script, so such a statement is refused.
int OneLineStatement(const char16_t* text) {
    if (!HasControlCharacter(text, std::char_traits<char16_t>::length(text))) return 1;
    SbxSetLastErrorMsg("The statement names an object or a column with a line break or another control character, "
                       "which a script cannot write");
    return 0;
}

}  // namespace

int CRollback::RedoCreateTable(const uint8_t* raw, const LSN& lsn) {
    // Returning 1 means "carry on", also for the many records that create no table; 0 is a
    // failure, which ends the run when m_stopOnError is set.
    if (!m_createTable->IsTrigger(*m_lookAhead, raw, lsn)) return 1;
    if (m_createTable->Analyze() < 0) return 1;
    const uint32_t objectId = m_createTable->GetObjectId();
    bool known = false;
    if (!PassesTable(objectId, &known)) return 1;
    const char16_t* text = nullptr;
    if (!m_createTable->GetRedoSql(&text) || text == nullptr) return Fail("Failed to get RedoSql for drop table.");
    if (!OneLineStatement(text)) return 0;
    // The statement is written during the scan, while row statements wait in the work table for
    // ScriptPass. Tables and indexes therefore stand in the script before the rows.
    if (!WriteScriptText(text)) return 0;
    // A table the dictionary knows needs no more than its statement. An unknown one must also be
    // entered in the filter, the dictionary and the column table, because Rollforward asks all
    // three before it replays a row and passes over rows they do not know.
    if (known) return 1;
    // The new table's rows are decoded with the columns its CREATE TABLE
    // gave.
    if (m_filter != nullptr) m_filter->AddTableIfActive(static_cast<int32_t>(objectId));
    std::u16string name = m_createTable->GetObjectName() != nullptr ? m_createTable->GetObjectName() : u"";
    if (m_dictionary != nullptr && !m_dictionary->AddObject(name.c_str(), objectId)) return 0;
    CColumnDesc* desc = nullptr;
    if (m_columns == nullptr || !m_columns->AddColumnDesc(objectId, &desc) || desc == nullptr) return 0;
    for (const auto& c : m_createTable->Columns()) {
        if (!c) continue;
        CColumn column;
        ColumnFromSysColumnsRow(*c, &column);
        if (!desc->AddColumnInfo(column)) return 0;
    }
    // The layout is built from the complete column list, so this has to come after the loop.
    return desc->BuildLayout(0);
}

int CRollback::RedoCreateIndex(const uint8_t* raw, const LSN& lsn) {
    if (!m_createIndex->IsTrigger(*m_lookAhead, raw, lsn)) return 1;
    if (m_createIndex->Analyze() < 0) return 1;
    // SQL Server lists statistics and hypothetical indexes among the real ones, but neither came
    // from a CREATE INDEX that the script could usefully repeat.
    if ((m_createIndex->GetStatus() & (kStatisticsIndex | kHypotheticalIndex)) != 0) return 1;
    const uint32_t objectId = m_createIndex->GetObjectId();
    bool known = false;
    if (!PassesTable(objectId, &known)) return 1;
    int found = 0;
    const char16_t* name = m_dictionary != nullptr ? m_dictionary->GetObjectName(objectId, nullptr, &found) : nullptr;
    m_createIndex->SetTableName(found ? name : nullptr);
    const char16_t* text = nullptr;
    if (!m_createIndex->GetRedoSql(&text) || text == nullptr) return Fail("Failed to get RedoSql for create index.");
    if (!OneLineStatement(text)) return 0;
    if (!WriteScriptText(text)) return 0;
    CColumnDesc* desc = nullptr;
    // Row keying changes just for a clustered index on a table with known columns and no key so
    // far. An existing key stays, because work rows already stored under its hashes would no
    // longer be found under another.
    if (m_createIndex->GetIndexId() != kClusteredIndexId || m_columns == nullptr ||
        !m_columns->GetColumnDesc(objectId, &desc) || desc == nullptr || IsClustered(desc))
        return 1;
    // Later rows of the table are kept by their clustered key.
    std::vector<uint8_t> keys(static_cast<size_t>(m_createIndex->GetKeyCount()) * 4, 0);
    // Each key column takes 4 bytes, with its number in the first two and zero in the rest. Key
    // columns 3 and 1 give 3 at offset 0 and 1 at offset 4.
    for (int32_t i = 0; i < m_createIndex->GetKeyCount(); ++i)
        ByteIo::PutU16(&keys[static_cast<size_t>(i) * 4], static_cast<uint16_t>(m_createIndex->GetKeys()[i]));
    return desc->SetClusteredKey(static_cast<uint32_t>(m_createIndex->GetKeyCount()),
                                 static_cast<uint32_t>(m_createIndex->GetStatus()), keys.data());
}

// Folds one committed change into the work row of its table row, so that the work row shows the
// net effect so far. Data is what the row must become and base what the target still has. An
// insert, an update and a delete of the same new row end with no work row at all.
int CRollback::RecordRedo(const LOGREC_HDR& record) {
    CColumnDesc* desc = nullptr;
    if (!GetDesc(ByteIo::GetU32(record.rowLocator + 8), &desc)) return 0;
    WorkRowLocator locator;
    WorkRow found;
    const char* key = nullptr;
    if (record.opcode == LOP_INSERT_ROWS || record.opcode == LOP_DELETE_ROWS) {
        uint16_t n = 0;
        const uint8_t* row = GetLogRecordRow(record, &n);
        if (row == nullptr || n == 0) return 1;
        std::vector<uint8_t> image(row, row + n);
        if (!LocatorOf(record, desc, &locator, &key) || !FindWorkRow(locator, key, desc, &found)) return 0;
        if (record.opcode == LOP_INSERT_ROWS) {
            int32_t rid = found.rid;
            // An insert meets an existing work row when, for example, the row was deleted earlier
            // and its key or slot is used again. BLOB fragments kept under that Rid belong to the
            // old row and must go before CaptureBlobs stores the new ones.
            if (found.found) {
                if (m_blob && desc->HasBlob() && m_scriptBlob &&
                    !m_scriptBlob->DeleteFragments(static_cast<uint32_t>(found.rid)))
                    return 0;
                if (!RedoUpdate(locator, found.rid, image.data(), n)) return 0;
            } else {
                if (!AddWorkRow('I', locator, image.data(), n, nullptr, 0, nullptr, 0)) return 0;
                // AddWorkRow takes the next Rid, so the counter names the new row until another
                // one is added. The BLOB fragments need this number to be tied to the row.
                rid = static_cast<int32_t>(GetRidCounter());
            }
            return CaptureBlobs(record, desc, image.data(), n, rid);
        }
        // With no earlier change in the replay, the target still has the row as it was just before
        // the delete, so the deleted image serves as both data and base.
        if (!found.found) return AddWorkRow('D', locator, image.data(), n, image.data(), n, nullptr, 0);
        // A row created earlier in the replay and deleted again leaves
        // nothing to do.
        if (found.type == 'I' && found.baseLength == 0) return DeleteWorkRows(locator, key, desc);
        // The delete has to describe the row as the target has it, not as later changes left it.
        // If the base is (1, 'a') and the replay updated it to (1, 'b'), the "D" row gets (1, 'a')
        // back as its data.
        std::vector<uint8_t> data = found.baseLength != 0
                                        ? std::vector<uint8_t>(m_images[kBase], m_images[kBase] + found.baseLength)
                                        : image;
        return SetWorkRow("type = 'D', data = ?", locator, found.rid, data.data(),
                          static_cast<uint32_t>(data.size()));
    }
    if (record.opcode != LOP_MODIFY_ROW && record.opcode != LOP_MODIFY_COLUMNS) return 1;
    if (!LocatorOf(record, desc, &locator, &key) || !FindWorkRow(locator, key, desc, &found)) return 0;
    CReconstructBlob apply(nullptr, nullptr, nullptr, nullptr, nullptr, m_databaseName.c_str());
    // The work row already holds the row as of the previous change, so this change is applied
    // straight to it without a revision chain. The base stays as it is, and several updates end as
    // one statement.
    if (found.found && found.type == 'I') {
        uint16_t length = static_cast<uint16_t>(found.dataLength);
        if (!apply.Reconstruct(record, m_images[kData], kImageBytes, &length)) return 0;
        std::vector<uint8_t> data(m_images[kData], m_images[kData] + length);
        return RedoUpdate(locator, found.rid, data.data(), length);
    }
    // Without an "I" work row there is no image to change, since a MODIFY record carries just the
    // changed bytes. The images around it are rebuilt from the row's history.
    std::unique_ptr<CRowRev> chain = NewChain(record, desc);
    if (!chain) return 0;
    if (!chain->SetBase(record, 1, 1)) return 1;  // no base row: nothing to replay
    std::vector<uint8_t> current(kImageBytes), after(kImageBytes), before(kImageBytes);
    uint32_t currentLength = 0, afterLength = 0, beforeLength = 0;
    bool reinserted = false;
    if (!RebuildImages(*chain, record.lsn, current.data(), &currentLength, after.data(), &afterLength, before.data(),
                       &beforeLength, &reinserted)) {
        // The revision was not met: the change applied forwards to the last
        // image reached.
        if (beforeLength == 0) return 0;
        // The change is applied to a copy, because the unchanged image is still needed below as
        // the base of the new work row.
        std::memcpy(after.data(), before.data(), beforeLength);
        uint16_t length = static_cast<uint16_t>(beforeLength);
        if (!apply.Reconstruct(record, after.data(), kImageBytes, &length)) return 0;
        afterLength = length;
    }
    static const uint8_t kMarker = 'U';
    return AddWorkRow('I', locator, after.data(), afterLength, before.data(), beforeLength, &kMarker, 1);
}

// Reads the range once, folding each committed row change into the work table and writing DDL at
// once, then lets ScriptPass write the row statements. Initialize must have run before. The work
// table is not emptied here, and RollforwardFromBackups relies on that: the rows it loaded are the
// state the log is replayed onto.
int CRollback::Rollforward(const char* scriptFile, const SYSTEMTIME* startTime, const SYSTEMTIME* endTime,
                           const LSN* startLsn, const LSN* endLsn, int updatesAllowed, int createUnknownTables,
                           const char16_t* header) {
    if (m_db == nullptr || m_pageReader == nullptr || m_mainLog == nullptr || m_secondLog == nullptr)
        return Fail("A Server connection is needed for this function");
    if (!m_prepared) return Fail("The script writer is not initialised");
    if (!PrepareRedoUpdate()) return 0;
    if (!m_script.Open(scriptFile)) return Fail("Failed to open the output file");
    if (!m_script.WriteBom()) return Fail("Failed to write to the output file");
    if (header != nullptr && *header != 0 && !m_script.WriteLine(header)) return 0;
    g_StatusCallback.Reset();
    m_createUnknown = createUnknownTables;
    // The look-ahead runs on its own clone of the log reader, so reading on to a commit does not
    // move the main scan.
    m_lookAhead = std::make_unique<CVlog>(nullptr, m_secondLog->GetRoot());
    if (!m_lookAhead->Clone(*m_secondLog)) return 0;
    if (!m_committed) m_committed = std::make_unique<CTransDesc>();
    if (!m_skip) m_skip = std::make_unique<CTransDesc>();
    // Entries of an earlier run on the same object would answer for transactions of a different
    // range.
    m_committed->Clear();
    m_skip->Clear();
    const bool timedStart = startTime != nullptr && IsTimeSet(*startTime);
    const bool timedEnd = endTime != nullptr && IsTimeSet(*endTime);
    if (timedStart) {
        if (!m_mainLog->SetTimePosition(*startTime)) return 0;
        // The time position may lie before the start time: the replay
        // begins at the first record that carries a time at or after it.
        LSN first{};
        for (;;) {
            const uint8_t* raw = nullptr;
            LSN lsn{};
            if (!m_mainLog->GetNextRecord(&raw, &lsn)) return 0;
            if (raw == nullptr) break;
            SYSTEMTIME t{};
            // With a start time of 10:00 and records timed 9:58, none and 10:01, the replay starts
            // at the third. Records without a time cannot settle the question and are passed over.
            if (TimeOfRecord(raw, &t) && CompareTime(&t, startTime) >= 0) {
                first = lsn;
                break;
            }
        }
        // If no record is late enough, both readers go to the end and the scan finds nothing to
        // replay. Otherwise both are set back to the record found, which the search has already
        // consumed; the look-ahead must not start behind the main scan's first record.
        if (IsZeroLsn(first)) {
            if (!m_mainLog->PositionAtEnd() || !m_lookAhead->PositionAtEnd()) return 0;
        } else if (!m_mainLog->SetPosition(first) || !m_lookAhead->SetPosition(first)) {
            return 0;
        }
    } else {
        // A start LSN counts just when no start time is set; with neither, the whole log is
        // replayed.
        if (!m_mainLog->Rewind() || !m_lookAhead->Rewind()) return 0;
        if (startLsn != nullptr && !IsZeroLsn(*startLsn) &&
            (!m_mainLog->SetPosition(*startLsn) || !m_lookAhead->SetPosition(*startLsn)))
            return 0;
    }
    m_lookAheadEnd = false;
    if (!m_createTable) m_createTable = std::make_unique<MsCreateTableEvent>();
    if (!m_createIndex) m_createIndex = std::make_unique<MsCreateIndexEvent>();
    if (!m_dropTable) m_dropTable = std::make_unique<MsDropTableEvent>();
    // The events need the system tables; without them no DDL is replayed.
    const bool events = m_createTable->Init(m_dictionary, m_columns) > 0 &&
                        m_createIndex->Init(m_dictionary, m_columns) > 0 &&
                        m_dropTable->Init(m_dictionary, m_columns) > 0;
    for (;;) {
        if (g_StatusCallback.CheckCancelled()) return Fail(kCancelled);
        const uint8_t* raw = nullptr;
        LSN lsn{};
        if (!m_mainLog->GetNextRecord(&raw, &lsn)) return 0;
        if (raw == nullptr) break;
        const uint8_t op = RecordOpcode(raw);
        const XactId xact = RecordXactId(raw);
        // The end is exclusive in both forms: a record at the end time or end LSN is no longer
        // replayed. When an end time is set, the end LSN is not looked at.
        if (timedEnd) {
            SYSTEMTIME t{};
            if (TimeOfRecord(raw, &t) && CompareTime(&t, endTime) >= 0) break;
        } else if (endLsn != nullptr && !IsZeroLsn(*endLsn) && CompareLsn(lsn, *endLsn) >= 0) {
            break;
        }
        if (op == LOP_INSERT_ROWS || op == LOP_DELETE_ROWS || op == LOP_MODIFY_ROW || op == LOP_MODIFY_COLUMNS) {
            // Checked before the record is built and before any look-ahead, so rows of
            // transactions already known to be skipped cost little.
            if (m_skip->Lookup(xact) != nullptr) continue;
            LOGREC_HDR h;
            BuildLogRecord(lsn, raw, &h, m_dictionary);
            bool committed = false;
            if (!LookAhead(h, &committed)) return 0;
            if (!committed) continue;
            // The BLOB readers search the transaction's records from its
            // BEGIN_XACT.
            if (const CTdesc* entry = m_committed->Lookup(xact)) h.beginLsn = entry->beginLsn;
            m_mainLog->ReportReadProgress(raw, lsn);
            if (events) {
                // New tables and indexes are recognised from row changes in the system tables.
                // These are not user rows, so the DDL check has to come before the isUserRow test
                // that drops them.
                if (!RedoCreateTable(raw, lsn) && m_stopOnError) return 0;
                if (!RedoCreateIndex(raw, lsn) && m_stopOnError) return 0;
            }
            if (!h.isUserRow) continue;
            const uint32_t objectId = ByteIo::GetU32(h.rowLocator + 8);
            char type = 0;
            int found = 0;
            if (m_dictionary != nullptr) m_dictionary->GetObjectName(objectId, &type, &found);
            // Rows are replayed for user tables alone, and the next test also needs their column
            // description, without which a row image cannot be decoded.
            if (!found || (type != 'U' && type != 'u')) continue;
            CColumnDesc* desc = nullptr;
            if (m_columns == nullptr || !m_columns->GetColumnDesc(objectId, &desc) || desc == nullptr) continue;
            int eof = 0;
            if (m_filter != nullptr && !m_filter->FilterRecord(h, &eof)) continue;
            // With m_stopOnError off, a record that cannot be replayed is passed over and the scan
            // goes on.
            if (!RecordRedo(h) && m_stopOnError) return 0;
        } else if (op == LOP_DELETE_SPLIT) {
            // A page split moves rows to another page without changing the table's data. Replaying
            // the later row records of its transaction would show the moves as changes, so the
            // transaction joins the skip table.
            if (!m_skip->Insert(xact, EmptyTdesc())) return 0;
        } else if (op == LOP_COMMIT_XACT || op == LOP_ABORT_XACT) {
            // After its end record a transaction has no more rows to decide on, so its entries
            // leave both tables, which then hold just transactions the main scan has yet to
            // finish.
            m_committed->Remove(xact);
            m_skip->Remove(xact);
        }
    }
    // The row statements come after the whole scan, since a work row is final when the last change
    // to it has been folded in. The script is closed even if the pass failed, and a failed close
    // also makes the result 0.
    int ok = ScriptPass(updatesAllowed);
    if (!CloseScript()) ok = 0;
    return ok;
}

// ---- Rows from backups ------------------------------------------------------------

namespace {

struct BackupEntry {
    LSN lsn;
    std::u16string file;
    uint8_t type;
};

// A page's file and page number as one key.
uint64_t PageKey(const uint8_t* page) {
    // File 1, page 100 gives 2^32 + 100 = 4294967396. The page number fills the low 32 bits, so
    // pages of different files cannot share a key.
    return (uint64_t{ByteIo::GetU16(page + Page::kFileIdOffset)} << 32) | ByteIo::GetU32(page + Page::kPageNumberOffset);
}

// How many Rids one delete of work rows names.
constexpr size_t kRidsPerDelete = 200;

}  // namespace

int CRollback::DeleteWorkRowsByRid(uint32_t objectId, const std::vector<int32_t>& rids) {
    // Long lists are split to keep each statement short: 450 Rids give deletes of 200, 200 and 50.
    // An empty list sends no statement and succeeds.
    for (size_t at = 0; at < rids.size(); at += kRidsPerDelete) {
        std::string list;
        for (size_t i = at; i < std::min(rids.size(), at + kRidsPerDelete); ++i)
            list += CvFormat(i == at ? "%d" : ", %d", rids[i]);
        if (!Exec(CvFormat("delete %s where TableId = %d and Rid in (%s)", m_workTable.c_str(),
                           static_cast<int32_t>(objectId), list.c_str())))
            return 0;
    }
    return 1;
}

// Loads the table's rows from the backups into the work table as "I" rows, then hands over to
// Rollforward to replay the log onto them. The files are opened twice: first to find their type
// and LSN for sorting, then to load the chosen ones.
int CRollback::RollforwardFromBackups(const char* scriptFile, uint32_t objectId, const char16_t* const* backupFiles,
                                      uint32_t count, const LSN* endLsn, const char16_t* header) {
    if (m_db == nullptr || !m_prepared) return Fail("A Server connection is needed for this function");
    CColumnDesc* desc = nullptr;
    if (!GetDesc(objectId, &desc)) return 0;
    const bool clustered = IsClustered(desc);
    // The database's full and differential backups among the files, in
    // ascending LSN order.
    std::vector<BackupEntry> backups;
    for (uint32_t i = 0; i < count; ++i) {
        CVlogMtf mtf;
        int isTape = 0;
        if (!mtf.OpenFile(backupFiles[i], m_databaseName.c_str(), &isTape)) return 0;
        // Files that are no backup of this database, and below those of another backup type such
        // as log backups, are passed over without an error.
        if (!isTape || !mtf.IsOpened() || mtf.IsEnd() || mtf.GetAcceptedSets() == 0) continue;
        const uint8_t type = mtf.GetBackupType();
        if (type != Mtf::kBackupTypeDatabase && type != Mtf::kBackupTypeDifferential) continue;
        std::vector<uint8_t> page(kSqlPageSize);
        for (;;) {
            int end = 0;
            if (!mtf.FindDataStream(&end)) return 0;
            if (end) break;
            for (;;) {
                uint32_t got = 0;
                int streamEnd = 0;
                // The pages are not used in this pass, but a stream that cannot be read fails the
                // call here, before any work row has been added.
                if (!mtf.ReadStreamData(page.data(), kSqlPageSize, &got, &streamEnd)) return 0;
                if (got == 0 || streamEnd) break;
            }
        }
        // The data set's first LSN: where the log replay onto its pages
        // starts.
        BackupEntry entry{mtf.GetLsnA(), backupFiles[i], type};
        // Each entry goes before the first one with a greater LSN, so files given with LSNs 30, 10
        // and 20 end as 10, 20, 30. Equal LSNs keep the order of the arguments.
        auto at = std::find_if(backups.begin(), backups.end(),
                               [&](const BackupEntry& b) { return CompareLsn(b.lsn, entry.lsn) > 0; });
        backups.insert(at, entry);
    }
    // A full backup holds every row the table had when it was taken, and a
    // differential every page changed since its full backup: the newest
    // full backup and the differentials after it give the table's rows as
    // of the last of them. Rows of older full backups may have been deleted
    // since, so they are not loaded.
    size_t first = 0;
    // The last full backup in the sorted list wins: for full, differential, full, differential,
    // first becomes 2 and the last two are loaded.
    for (size_t i = 0; i < backups.size(); ++i)
        if (backups[i].type == Mtf::kBackupTypeDatabase) first = i;
    LSN last{};
    std::vector<uint8_t> page(kSqlPageSize);
    // The page each work row was last loaded from, and the work rows loaded
    // from each page: a differential carries a page as it was when it was
    // taken, so the rows loaded from that page before and not met again
    // elsewhere are gone. A clustered row's work row is keyed by its key
    // hash, not by its page, so the link is kept here.
    std::unordered_map<uint64_t, std::vector<int32_t>> ridsOfPage;
    std::unordered_map<int32_t, uint64_t> pageOfRid;
    for (size_t b = first; b < backups.size(); ++b) {
        CVlogMtf mtf;
        int isTape = 0;
        if (!mtf.OpenFile(backups[b].file, m_databaseName.c_str(), &isTape) || !mtf.IsOpened()) return 0;
        for (;;) {
            int end = 0;
            if (!mtf.FindDataStream(&end)) return 0;
            if (end) break;
            // The pages start on the stream's first multiple of 4.
            const uint32_t pad = static_cast<uint32_t>(
                (Mtf::kStreamAlignment - mtf.GetStreamDataPosition() % Mtf::kStreamAlignment) % Mtf::kStreamAlignment);
            uint32_t padded = 0;
            int padEnd = 0;
            // At stream position 4098 the pad is 2. At 4096 the inner term is 4 and the outer
            // modulo turns it into 0, so no byte is skipped.
            if (pad != 0 && mtf.GetRemainingStreamBytes() >= pad &&
                (!mtf.ReadStreamData(page.data(), pad, &padded, &padEnd) || padded != pad))
                return Fail("Backup file is not in multiple of 8k");
            for (;;) {
                if (g_StatusCallback.CheckCancelled()) return Fail(kCancelled);
                uint32_t got = 0;
                int streamEnd = 0;
                if (!mtf.ReadStreamData(page.data(), kSqlPageSize, &got, &streamEnd)) return 0;
                if (got == 0) break;
                if (got != kSqlPageSize) return Fail("Backup file is not in multiple of 8k");
                if (page[0] == 0) continue;  // a page never written
                if (CheckTornPage(page.data())) return Fail("torn page detected");
                const uint64_t pageKey = PageKey(page.data());
                // A differential's page replaces the page as loaded so far,
                // whatever it holds now: the rows loaded from it are
                // dropped before its own rows are loaded.
                if (backups[b].type == Mtf::kBackupTypeDifferential) {
                    auto loaded = ridsOfPage.find(pageKey);
                    if (loaded != ridsOfPage.end()) {
                        std::vector<int32_t> gone;
                        // A Rid stays in the list of its old page after the row was met elsewhere.
                        // If row 7 was loaded from page 100 and then seen on page 200, pageOfRid
                        // says 200, and replacing page 100 leaves the row alone.
                        for (int32_t rid : loaded->second)
                            if (pageOfRid[rid] == pageKey) gone.push_back(rid);
                        ridsOfPage.erase(loaded);
                        for (int32_t rid : gone) pageOfRid.erase(rid);
                        if (!DeleteWorkRowsByRid(objectId, gone)) return 0;
                    }
                }
                if (page[Page::kTypeOffset] == Page::kPageTypeData &&
                    ByteIo::GetU32(&page[Page::kObjectIdOffset]) == objectId) {
                    const int16_t slots = static_cast<int16_t>(ByteIo::GetU16(&page[Page::kSlotCountOffset]));
                    for (int16_t slot = 0; slot < slots; ++slot) {
                        const BYTE* row = nullptr;
                        GetRowFromPage(page.data(), static_cast<uint16_t>(slot), &row);
                        if (row == nullptr) continue;
                        const uint8_t rowType = GetRowType(row);
                        // A heap row that has moved lies on its new page as a forwarded row and is
                        // loaded from there. The stub at its old place holds no column data and is
                        // skipped, so the row is not loaded twice.
                        if (rowType != Row::kPrimary && rowType != Row::kForwarded) continue;
                        const uint32_t length =
                            GetRowLength(row, static_cast<uint32_t>(page.data() + kSqlPageSize - row));
                        if (length == 0) continue;
                        std::vector<uint8_t> image(row, row + length);
                        WorkRowLocator locator;
                        locator.objectId = static_cast<int32_t>(objectId);
                        locator.page = static_cast<int32_t>(ByteIo::GetU32(&page[Page::kPageNumberOffset]));
                        locator.file = static_cast<int16_t>(ByteIo::GetU16(&page[Page::kFileIdOffset]));
                        locator.slot = slot;
                        const char* key = nullptr;
                        // For a clustered table the key hash replaces page, file and slot in the
                        // locator. A row that moved to another page between two backups is thus
                        // found again under the same work row.
                        if (clustered) {
                            char* text = reinterpret_cast<char*>(m_images[3]);
                            if (!KeyOfRow(image.data(), length, desc, text)) return 0;
                            HashToLocator(KeyTextHash(text), &locator);
                            key = text;
                        }
                        WorkRow found;
                        if (!FindWorkRow(locator, key, desc, &found)) return 0;
                        int32_t rid = found.rid;
                        // A later backup's image replaces the earlier one under the same Rid. A
                        // new row gets no base, as the script is meant to insert it, and a delete
                        // in the replayed log then simply removes the work row.
                        if (found.found) {
                            if (!SetWorkRow("data = ?", locator, found.rid, image.data(), length)) return 0;
                        } else {
                            if (!AddWorkRow('I', locator, image.data(), length, nullptr, 0, nullptr, 0)) return 0;
                            rid = static_cast<int32_t>(GetRidCounter());
                        }
                        pageOfRid[rid] = pageKey;
                        ridsOfPage[pageKey].push_back(rid);
                        g_StatusCallback.Report();
                    }
                }
                // Tested after the page has been handled, because the last page can arrive
                // together with the end flag.
                if (streamEnd) break;
            }
        }
        last = backups[b].lsn;
    }
    // The replay starts at the first LSN of the last backup loaded, since its pages may have been
    // copied while changes were still being logged. With updatesAllowed 0 every remaining row
    // becomes an INSERT of its final image, and unknown tables are not created.
    return Rollforward(scriptFile, nullptr, nullptr, &last, endLsn, 0, 0, header);
}
